#pragma once

// Test helpers for HEVC output: synthetic pictures, and decoding a stream of
// video frames with FFmpeg's decoder (the `ffmpeg` command, run without a
// shell) back to BGRA, to check what was encoded is what a decoder shows.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/PixelBuffer.h"
#include "protocol/KivStreamRecords.h"

extern char** environ;

namespace kiv::test {

// A picture with horizontal and vertical gradients and a moving square, so
// that each `phase` differs and every region has detail.
inline std::shared_ptr<PixelBuffer> patternPicture(int width, int height, int phase = 0) {
  auto picture = PixelBuffer::make(width, height);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = picture->row(y);
    for (int x = 0; x < width; ++x) {
      const bool square = ((x - phase * 4) / 16 + y / 16) % 2 == 0;
      row[4 * x + 0] = static_cast<std::uint8_t>(x * 255 / std::max(63, width - 1));
      row[4 * x + 1] = static_cast<std::uint8_t>(y * 255 / std::max(63, height - 1));
      row[4 * x + 2] = square ? 200 : 60;
      row[4 * x + 3] = 255;
    }
  }
  return picture;
}

// Mean absolute difference of the B, G and R bytes of two pictures of one size.
inline double meanDifference(const PixelBuffer& a, const std::uint8_t* b) {
  double sum = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        const std::size_t i = (static_cast<std::size_t>(y) * a.width + x) * 4 + c;
        sum += std::abs(int{a.row(y)[x * 4 + c]} - int{b[i]});
      }
    }
  }
  return sum / (3.0 * a.width * a.height);
}

// The frames as an Annex B elementary stream: parameter sets, then the units
// of `data`, each behind a start code. Empty when a length prefix is wrong.
inline std::vector<std::uint8_t> annexB(const std::vector<KivVideoFrame>& frames) {
  std::vector<std::uint8_t> out;
  const std::uint8_t startCode[] = {0, 0, 0, 1};
  for (const auto& frame : frames) {
    for (const auto& set : frame.parameterSets) {
      out.insert(out.end(), std::begin(startCode), std::end(startCode));
      out.insert(out.end(), set.begin(), set.end());
    }
    std::size_t at = 0;
    while (at + 4 <= frame.data.size()) {
      const std::size_t length = (std::size_t{frame.data[at]} << 24) |
                                 (std::size_t{frame.data[at + 1]} << 16) |
                                 (std::size_t{frame.data[at + 2]} << 8) | frame.data[at + 3];
      at += 4;
      if (at + length > frame.data.size()) return {};
      out.insert(out.end(), std::begin(startCode), std::end(startCode));
      out.insert(out.end(), frame.data.begin() + at, frame.data.begin() + at + length);
      at += length;
    }
    if (at != frame.data.size()) return {};
  }
  return out;
}

// Runs `args` (no shell) with standard output into `output`; true when it exits with 0.
inline bool runTool(std::vector<std::string> args, const std::string& output) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int status = -1;
  const bool ran = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
                   waitpid(pid, &status, 0) == pid;
  posix_spawn_file_actions_destroy(&actions);
  return ran && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What ffprobe says of the stream's first video stream ("key=value" lines of
// -show_streams); empty when it fails.
inline std::string probeWithFfprobe(const std::vector<KivVideoFrame>& frames) {
  char pattern[] = "/tmp/pivra-hevc-XXXXXX";
  if (!mkdtemp(pattern)) return {};
  const std::filesystem::path directory(pattern);
  const auto input = (directory / "stream.hevc").string();
  const auto output = (directory / "probe.txt").string();
  {
    const auto stream = annexB(frames);
    std::ofstream file(input, std::ios::binary);
    file.write(reinterpret_cast<const char*>(stream.data()),
               static_cast<std::streamsize>(stream.size()));
  }
  std::string text;
  if (runTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_streams", input},
              output)) {
    std::ifstream file(output);
    text.assign(std::istreambuf_iterator<char>(file), {});
  }
  std::filesystem::remove_all(directory);
  return text;
}

// Decodes the stream with FFmpeg into BGRA pictures of the given size; absent
// when ffmpeg fails or its output is not a whole number of such pictures (a
// picture decoded at another size shows here).
inline std::optional<std::vector<std::vector<std::uint8_t>>> decodeWithFfmpeg(
    const std::vector<KivVideoFrame>& frames, int width, int height) {
  char pattern[] = "/tmp/pivra-hevc-XXXXXX";
  if (!mkdtemp(pattern)) return std::nullopt;
  const std::filesystem::path directory(pattern);
  const auto input = (directory / "stream.hevc").string();
  const auto output = (directory / "pictures.bgra").string();
  {
    const auto stream = annexB(frames);
    std::ofstream file(input, std::ios::binary);
    file.write(reinterpret_cast<const char*>(stream.data()),
               static_cast<std::streamsize>(stream.size()));
  }
  std::vector<std::string> args = {"ffmpeg",   "-nostdin", "-v",   "error", "-y",
                                   "-f",       "hevc",     "-i",   input,   "-f",
                                   "rawvideo", "-pix_fmt", "bgra", output};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = -1;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0 ||
      waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::filesystem::remove_all(directory);
    return std::nullopt;
  }
  std::ifstream file(output, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), {});
  std::filesystem::remove_all(directory);
  const std::size_t pictureBytes = static_cast<std::size_t>(width) * height * 4;
  if (bytes.empty() || bytes.size() % pictureBytes != 0) return std::nullopt;
  std::vector<std::vector<std::uint8_t>> pictures;
  for (std::size_t at = 0; at < bytes.size(); at += pictureBytes) {
    pictures.emplace_back(bytes.begin() + at, bytes.begin() + at + pictureBytes);
  }
  return pictures;
}

}  // namespace kiv::test
