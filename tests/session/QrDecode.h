/*
 * Scans a square grey bitmap once, for QR codes only, and gives the first symbol's bytes, or
 * nothing when none is read.
 */
#pragma once

// Reads a QR code back from a grey bitmap with zbar, for the pairing tests.

#include <zbar.h>

#include <optional>
#include <string>

#include "session/PairingPresentation.h"

namespace kiv::test {

inline std::optional<std::string> decodeQr(const QrBitmap& bitmap) {
  zbar::zbar_image_scanner_t* scanner = zbar::zbar_image_scanner_create();
  // ZBAR_NONE addresses every symbology, so this must come before QR is enabled.
  zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  zbar::zbar_image_t* image = zbar::zbar_image_create();
  zbar::zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  zbar::zbar_image_set_size(image, bitmap.size, bitmap.size);
  // The null cleanup handler leaves the pixels owned by the bitmap; Y800 needs size * size bytes.
  zbar::zbar_image_set_data(image, bitmap.pixels.data(), bitmap.pixels.size(), nullptr);
  std::optional<std::string> text;
  // Zero symbols and the error value -1 both leave the text empty.
  if (zbar::zbar_scan_image(scanner, image) > 0) {
    const zbar::zbar_symbol_t* symbol = zbar::zbar_image_first_symbol(image);
    // Copied by length before the image, which owns the symbol, is destroyed.
    text =
        std::string(zbar::zbar_symbol_get_data(symbol), zbar::zbar_symbol_get_data_length(symbol));
  }
  zbar::zbar_image_destroy(image);
  zbar::zbar_image_scanner_destroy(scanner);
  return text;
}

}  // namespace kiv::test
