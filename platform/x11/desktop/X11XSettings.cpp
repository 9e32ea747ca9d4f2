/*
 * Finds the desktop's double-click time in the settings that an XSETTINGS manager publishes on its
 * window. `xsettingsDoubleClickSeconds` locates the manager through the screen's selection and
 * copies the property; `xsettingsInteger` walks its records through `Reader`. The bytes come from
 * another client, so each length is checked against what is left, and malformed data gives an
 * absent result.
 */
#include "platform/x11/desktop/X11XSettings.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/x11/X11Connection.h"

namespace kiv {

namespace {

// Reads the property's fields in its own byte order, refusing to go past the end.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> data, bool bigEndian) : data_(data), big_(bigEndian) {}
  bool skip(std::size_t n) {
    // `at_` never passes the end, so the subtraction can't wrap, whereas `at_ + n` could for a
    // huge `n`.
    if (n > data_.size() - at_) return false;
    at_ += n;
    return true;
  }
  template <typename T>
  std::optional<T> read() {
    if (sizeof(T) > data_.size() - at_) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      // Bytes are taken from the most significant down, whatever the host's order. Little-endian
      // 90 01 00 00 is read from its last byte to its first and gives 0x190 = 400.
      const std::uint8_t byte = data_[at_ + (big_ ? i : sizeof(T) - 1 - i)];
      value = (value << 8) | byte;
    }
    at_ += sizeof(T);
    return static_cast<T>(value);
  }
  std::optional<std::string_view> bytes(std::size_t n) {
    if (n > data_.size() - at_) return std::nullopt;
    std::string_view view(reinterpret_cast<const char*>(data_.data() + at_), n);
    at_ += n;
    return view;
  }

 private:
  std::span<const std::uint8_t> data_;
  bool big_;
  std::size_t at_ = 0;
};

// Rounds up to a multiple of 4, the alignment of names and strings: 5 gives 8, and 8 stays 8.
constexpr std::size_t padded(std::size_t n) {
  return (n + 3) & ~std::size_t(3);
}

}  // namespace

// Returns the first integer setting called `name`. Records vary in length, so those before it must
// be stepped over field by field; a setting of that name but another type is passed over.
std::optional<std::int32_t> xsettingsInteger(std::span<const std::uint8_t> data,
                                             std::string_view name) {
  if (data.size() < 12) return std::nullopt;
  Reader reader(data, data[0] == 1);
  reader.skip(4);
  const auto serial = reader.read<std::uint32_t>();
  const auto count = reader.read<std::uint32_t>();
  if (!serial || !count) return std::nullopt;
  // The count is the sender's claim; too large a one ends at the first read past the data.
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto type = reader.read<std::uint8_t>();
    if (!type || !reader.skip(1)) return std::nullopt;
    const auto nameLength = reader.read<std::uint16_t>();
    if (!nameLength) return std::nullopt;
    const auto settingName = reader.bytes(*nameLength);
    if (!settingName || !reader.skip(padded(*nameLength) - *nameLength)) return std::nullopt;
    if (!reader.read<std::uint32_t>()) return std::nullopt;  // last-change serial
    switch (*type) {
      case 0: {  // integer
        const auto value = reader.read<std::uint32_t>();
        if (!value) return std::nullopt;
        if (*settingName == name) return static_cast<std::int32_t>(*value);
        break;
      }
      case 1: {  // string
        const auto length = reader.read<std::uint32_t>();
        // The length is checked by the first skip before the padding is worked out as a second
        // one.
        if (!length || !reader.skip(*length) || !reader.skip(padded(*length) - *length)) {
          return std::nullopt;
        }
        break;
      }
      case 2:  // colour: four 16-bit channels
        if (!reader.skip(8)) return std::nullopt;
        break;
      default:
        // The length of an unknown type is unknown too, so the next record can't be found.
        return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<double> xsettingsDoubleClickSeconds(X11Connection& connection) {
  if (connection.lost()) return std::nullopt;
  Display* display = connection.display();
  const std::string selectionName = "_XSETTINGS_S" + std::to_string(DefaultScreen(display));
  const Atom selection = XInternAtom(display, selectionName.c_str(), False);
  const Atom settings = XInternAtom(display, "_XSETTINGS_SETTINGS", False);
  // The owner may go away between the two requests; the trap turns the resulting X error into an
  // absent value.
  X11Connection::ErrorTrap trap(connection);
  const Window owner = XGetSelectionOwner(display, selection);
  if (owner == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  // The read length counts 32-bit units: 65536 * 4 bytes is 256 KiB. `remaining` isn't consulted,
  // so of a longer property the part that was read is still searched.
  unsigned long items = 0, remaining = 0;
  unsigned char* raw = nullptr;
  // At most 256 KiB of settings.
  const int status = XGetWindowProperty(display, owner, settings, 0, 65536, False, settings, &type,
                                        &format, &items, &remaining, &raw);
  // Xlib allocates the data, so XFree releases it on every return below.
  std::unique_ptr<unsigned char, int (*)(void*)> owned(raw, XFree);
  if (trap.failed() || status != Success || !raw || format != 8 || type != settings) {
    return std::nullopt;
  }
  const auto milliseconds = xsettingsInteger({raw, items}, "Net/DoubleClickTime");
  // Zero or negative times are treated as not set; 400 becomes 0.4 s.
  if (!milliseconds || *milliseconds <= 0) return std::nullopt;
  return *milliseconds / 1000.0;
}

}  // namespace kiv
