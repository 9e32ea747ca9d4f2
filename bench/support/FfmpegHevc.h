#pragma once

// FFmpeg's side of a benchmark against ours: its input from the X screen as
// ours grabs it, and its libx265 set as ours codes.

#include <cstdint>
#include <string>
#include <vector>

namespace kiv::bench {

// x11grab of the `width` x `height` area at (`x`, `y`) of display `display`,
// 24 frames a second, the pointer not drawn, scaled to `pixelWidth` x
// `pixelHeight` and converted to 4:2:0 with the BT.709 matrix in limited
// range, as ours does.
inline std::vector<std::string> ffmpegScreenInput(const std::string& display, long x, long y,
                                                  long width, long height, int pixelWidth,
                                                  int pixelHeight) {
  return {"-f",
          "x11grab",
          "-framerate",
          "24",
          "-video_size",
          std::to_string(width) + "x" + std::to_string(height),
          "-draw_mouse",
          "0",
          "-i",
          display + "+" + std::to_string(x) + "," + std::to_string(y),
          "-vf",
          "scale=" + std::to_string(pixelWidth) + ":" + std::to_string(pixelHeight) +
              ":flags=bilinear:out_color_matrix=bt709:out_range=tv",
          "-pix_fmt",
          "yuv420p"};
}

// libx265 with ours' preset, tune, bit rate, buffer (one second at 1.5 times
// the rate) and colour description; `frameThreads` 0 lets libx265 choose.
inline std::vector<std::string> ffmpegHevcEncoder(std::int64_t bitRate, int frameThreads) {
  const std::string limit = std::to_string((bitRate / 8 + bitRate / 16) * 8 / 1000);
  std::string params = "log-level=none:vbv-maxrate=" + limit + ":vbv-bufsize=" + limit +
                       ":colorprim=bt709:transfer=bt709:colormatrix=bt709:range=limited";
  if (frameThreads > 0) params += ":frame-threads=" + std::to_string(frameThreads);
  return {"-c:v",         "libx265",     "-preset", "ultrafast",
          "-tune",        "zerolatency", "-b:v",    std::to_string(bitRate),
          "-x265-params", params};
}

}  // namespace kiv::bench
