/*
 * Turns an image file into a square PNG held in memory. The file is read whole under a size limit,
 * then fed to a gdk-pixbuf loader in chunks, while a signal handler looks at the announced
 * dimensions and can call the decoding off. The decoded image is given an alpha channel, scaled to
 * fit, copied to the middle of a clear canvas and encoded. Each step that fails ends the work with
 * an absent result, and the owning pointers release what was made so far.
 */
#include "platform/desktop/IconRenderer.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>

namespace kiv {
namespace {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, GObjectUnref>;
using LoaderPtr = std::unique_ptr<GdkPixbufLoader, GObjectUnref>;

// Closes the descriptor on every way out of the function that holds it, early returns included.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<std::vector<std::uint8_t>> readRegularFile(const std::string& path,
                                                         std::size_t maxBytes) {
  FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 1 ||
      static_cast<std::size_t>(info.st_size) > maxBytes) {
    return std::nullopt;
  }
  // The spare byte lets a file that grew past maxBytes show itself: with the file exactly at the
  // limit, one more byte makes got exceed it.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(file.fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < 1 || got > maxBytes) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

// Shared between decode and its signal handler: the handler reads the size and the pixel limit and
// sets tooLarge to stop the feeding loop. It lives on decode's stack, so the loader must be
// finished before decode returns.
struct Prepared {
  int size = 0;
  std::size_t maxPixels = 0;
  bool tooLarge = false;
};

void onSizePrepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* prepared = static_cast<Prepared*>(data);
  GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader);
  if (format && gdk_pixbuf_format_is_scalable(format)) {
    // Vector images are drawn at the final size, whatever size they claim.
    double scale = std::min(static_cast<double>(prepared->size) / std::max(width, 1),
                            static_cast<double>(prepared->size) / std::max(height, 1));
    gdk_pixbuf_loader_set_size(loader, std::max(1, static_cast<int>(std::lround(width * scale))),
                               std::max(1, static_cast<int>(std::lround(height * scale))));
    return;
  }
  if (width <= 0 || height <= 0 ||
      static_cast<std::size_t>(width) * static_cast<std::size_t>(height) > prepared->maxPixels) {
    // The flag takes effect only when the current write returns, so the 1 x 1 size keeps the
    // loader from preparing the full image in the meantime.
    prepared->tooLarge = true;
    gdk_pixbuf_loader_set_size(loader, 1, 1);
  }
}

PixbufPtr decode(const std::vector<std::uint8_t>& bytes, int size, const IconRenderLimits& limits) {
  LoaderPtr loader(gdk_pixbuf_loader_new());
  Prepared prepared{size, limits.maxPixels, false};
  // Connected before the first write, since the signal is emitted as soon as enough of the header
  // has been seen.
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(onSizePrepared), &prepared);
  // Small chunks, so that an oversized raster is dropped right after its header.
  constexpr std::size_t kChunk = 4096;
  bool ok = true;
  // A vector image is parsed as a whole: a large one is refused unread once the
  // loader has recognised the format (after its first kilobyte).
  const bool largeForVector = bytes.size() > limits.maxVectorBytes;
  for (std::size_t offset = 0; offset < bytes.size() && ok && !prepared.tooLarge;
       offset += kChunk) {
    std::size_t length = std::min(kChunk, bytes.size() - offset);
    GError* error = nullptr;
    ok = gdk_pixbuf_loader_write(loader.get(), bytes.data() + offset, length, &error);
    if (error) g_error_free(error);
    if (largeForVector) {
      GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader.get());
      if (format && gdk_pixbuf_format_is_scalable(format)) prepared.tooLarge = true;
    }
  }
  GError* error = nullptr;
  // The loader has to be closed before its last reference goes, also after a failed write or an
  // early stop. Closing can fail by itself, for example on a truncated image, and that counts as a
  // failed decode.
  bool closed = gdk_pixbuf_loader_close(loader.get(), &error);
  if (error) g_error_free(error);
  if (!ok || !closed || prepared.tooLarge) return nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pixbuf) return nullptr;
  // The loader owns the pixbuf it returns, so a reference of our own is needed to keep it after
  // the loader is released here.
  return PixbufPtr(GDK_PIXBUF(g_object_ref(pixbuf)));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> renderIconFile(const std::string& path, int size,
                                                        const IconRenderLimits& limits) {
  // The upper bound also limits the canvas, which at 1024 x 1024 with four bytes per pixel takes 4
  // MiB.
  if (size <= 0 || size > 1024) return std::nullopt;
  auto bytes = readRegularFile(path, limits.maxFileBytes);
  if (!bytes) return std::nullopt;
  PixbufPtr image = decode(*bytes, size, limits);
  if (!image) return std::nullopt;
  if (!gdk_pixbuf_get_has_alpha(image.get())) {
    // FALSE means that no colour is turned transparent, so an opaque image stays opaque and the
    // three zeros have no effect.
    image.reset(gdk_pixbuf_add_alpha(image.get(), FALSE, 0, 0, 0));
    if (!image) return std::nullopt;
  }
  int width = gdk_pixbuf_get_width(image.get());
  int height = gdk_pixbuf_get_height(image.get());
  if (width <= 0 || height <= 0) return std::nullopt;
  double scale = std::min(static_cast<double>(size) / width, static_cast<double>(size) / height);
  // Small images are enlarged as well: 16 x 16 at size 64 becomes 64 x 64. The lower clamp matters
  // for very thin ones: 1000 x 1 at size 64 would round to a height of 0 and is drawn 1 pixel
  // high.
  int scaledWidth = std::clamp(static_cast<int>(std::lround(width * scale)), 1, size);
  int scaledHeight = std::clamp(static_cast<int>(std::lround(height * scale)), 1, size);
  PixbufPtr scaled;
  if (scaledWidth == width && scaledHeight == height) {
    scaled = std::move(image);
  } else {
    scaled.reset(gdk_pixbuf_scale_simple(image.get(), scaledWidth, scaledHeight, GDK_INTERP_HYPER));
    if (!scaled) return std::nullopt;
  }
  PixbufPtr canvas(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size));
  if (!canvas) return std::nullopt;
  // A new pixbuf has undefined contents, so the margins around the image would show garbage
  // without this fill.
  gdk_pixbuf_fill(canvas.get(), 0x00000000);
  // An odd remainder goes to the right or bottom: a height of 33 in 64 leaves 15 rows above and 16
  // below.
  gdk_pixbuf_copy_area(scaled.get(), 0, 0, scaledWidth, scaledHeight, canvas.get(),
                       (size - scaledWidth) / 2, (size - scaledHeight) / 2);

  gchar* buffer = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save_to_buffer(canvas.get(), &buffer, &length, "png", &error,
                                             static_cast<const char*>(nullptr));
  if (error) g_error_free(error);
  // The PNG bytes were allocated by GLib and must go back through g_free; the caller gets a copy
  // in a vector.
  std::unique_ptr<gchar, decltype(&g_free)> owned(buffer, &g_free);
  if (!saved || !buffer || length == 0) return std::nullopt;
  auto* begin = reinterpret_cast<const std::uint8_t*>(buffer);
  return std::vector<std::uint8_t>(begin, begin + length);
}

}  // namespace kiv
