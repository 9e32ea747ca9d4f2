#pragma once

// Small images for icon tests, made with gdk-pixbuf, and a decoder to look at
// what the renderer produced.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kiv::test {

struct Pixbuf {
  std::unique_ptr<GdkPixbuf, void (*)(gpointer)> handle{nullptr, g_object_unref};
  int width() const { return gdk_pixbuf_get_width(handle.get()); }
  int height() const { return gdk_pixbuf_get_height(handle.get()); }
  // Alpha of the pixel at (x, y); 255 for an image without alpha.
  int alpha(int x, int y) const {
    if (!gdk_pixbuf_get_has_alpha(handle.get())) return 255;
    const guchar* pixels = gdk_pixbuf_read_pixels(handle.get());
    int stride = gdk_pixbuf_get_rowstride(handle.get());
    return pixels[y * stride + x * 4 + 3];
  }
};

// An opaque red `width` x `height` PNG written to `path`.
inline bool writePng(const std::string& path, int width, int height) {
  Pixbuf image;
  image.handle.reset(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height));
  gdk_pixbuf_fill(image.handle.get(), 0xff0000ff);
  return gdk_pixbuf_save(image.handle.get(), path.c_str(), "png", nullptr,
                         static_cast<const char*>(nullptr));
}

inline std::string svgRectangle(int width, int height) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
         "\" height=\"" + std::to_string(height) + "\"><rect width=\"" + std::to_string(width) +
         "\" height=\"" + std::to_string(height) + "\" fill=\"#00f\"/></svg>\n";
}

inline Pixbuf decodePng(const std::vector<std::uint8_t>& png) {
  Pixbuf image;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
      image.handle.reset(GDK_PIXBUF(g_object_ref(pixbuf)));
    }
  }
  g_object_unref(loader);
  return image;
}

}  // namespace kiv::test
