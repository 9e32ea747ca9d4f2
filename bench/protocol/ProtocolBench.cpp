// Framing and decoding speed, each measured beside its baseline in the same run:
//   frame_encode  a JPEG `frame` message against OpenSSL's EVP_EncodeBlock of the same bytes
//                 (scalar: Debian 12 packages no SIMD base64 library, neither simdutf nor
//                 a base64 codec of its own, so there is no SIMD peer to measure against)
//   video_encode  a `videoFrame` message against a memcpy of the same payload
//   small_decode_against_nlohmann  decoding and validating small phone messages against
//                 nlohmann::json::parse of the same messages (target <= 0.25); simdjson's
//                 parse alone (one reused parser, as ours) is printed beside, with the time
//                 per message of each
// The output ends with `ratio <name> <ours / baseline>` lines, then the time and peak memory
// of decoding hostile 4 MiB bodies (each in a child process, so its peak is its own).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <simdjson.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/json/JsonReader.h"
#include "protocol/KivFraming.h"
#include "protocol/KivProtocolError.h"

namespace {

using namespace kiv;

constexpr std::size_t kFrameSmall = 300'000;
constexpr std::size_t kFrameLarge = 3'144'704;
constexpr std::size_t kVideoSmall = 50'000;
constexpr std::size_t kVideoLarge = 1'000'000;

Bytes jpegOf(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t x = 12345;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  bytes[0] = 0xFF;
  bytes[1] = 0xD8;
  return Bytes(std::move(bytes));
}

KivMessage frameMessage(std::size_t size) {
  KivFrame frame;
  frame.jpeg = jpegOf(size);
  frame.width = 1920;
  frame.height = 1200;
  frame.canvasWidth = 3024;
  frame.canvasHeight = 1964;
  frame.region = KivRect{0, 0, 1, 1};
  frame.streamID = Uuid::random();
  frame.sequence = 1234;
  return KivMessage{KivMessage::Frame{std::move(frame)}};
}

// Four length-prefixed units filling `size` bytes.
Bytes hevcOf(std::size_t size) {
  std::vector<std::uint8_t> bytes(size, 0x26);
  const std::size_t unit = size / 4;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t length = (i == 3 ? size - 3 * unit : unit) - 4;
    std::uint8_t* p = bytes.data() + i * unit;
    p[0] = static_cast<std::uint8_t>(length >> 24);
    p[1] = static_cast<std::uint8_t>(length >> 16);
    p[2] = static_cast<std::uint8_t>(length >> 8);
    p[3] = static_cast<std::uint8_t>(length);
  }
  return Bytes(std::move(bytes));
}

KivMessage videoMessage(std::size_t size) {
  KivVideoFrame frame;
  frame.streamID = Uuid::random();
  frame.sequence = 99;
  frame.isKeyFrame = false;
  frame.data = hevcOf(size);
  frame.width = 1920;
  frame.height = 1200;
  frame.canvasWidth = 3024;
  frame.canvasHeight = 1964;
  frame.region = KivRect{0, 0, 1, 1};
  return KivMessage{KivMessage::VideoFrame{std::move(frame)}};
}

const std::vector<std::string>& smallBodies() {
  static const std::vector<std::string> bodies = {
      R"({"input":{"_0":{"moveTracked":{"streamID":"6F1C2A44-90AB-4C1D-8E2F-0123456789AB","sequence":4821,"dx":0.0125,"dy":-0.00390625}}}})",
      R"({"frameReceipt":{"_0":{"streamID":"6F1C2A44-90AB-4C1D-8E2F-0123456789AB","sequence":1290}}})",
      R"({"input":{"_0":{"keyboardState":{"_0":[56,0,1]}}}})",
      R"({"viewport":{"_0":{"region":{"x":0.25,"y":0.125,"width":0.5,"height":0.5},"pixelWidth":1179,"pixelHeight":2556}}})",
      R"({"pong":{"_0":8234567890123456789}})",
  };
  return bodies;
}

void BM_FrameEncode(benchmark::State& state) {
  const KivMessage message = frameMessage(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string wire = encodeWireMessage(message);
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_EVPEncodeBlock(benchmark::State& state) {
  const Bytes jpeg = jpegOf(static_cast<std::size_t>(state.range(0)));
  std::vector<unsigned char> out((jpeg.size() + 2) / 3 * 4 + 1);
  for (auto _ : state) {
    const int n = EVP_EncodeBlock(out.data(), jpeg.data(), static_cast<int>(jpeg.size()));
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_VideoEncode(benchmark::State& state) {
  const KivMessage message = videoMessage(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string wire = encodeWireMessage(message);
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Memcpy(benchmark::State& state) {
  const Bytes payload = hevcOf(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> out(payload.size());
  for (auto _ : state) {
    std::memcpy(out.data(), payload.data(), payload.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_SmallDecodeOurs(benchmark::State& state) {
  json::JsonReader reader;
  const auto& bodies = smallBodies();
  for (auto _ : state) {
    for (const auto& body : bodies) {
      KivMessage message = decodeWireBody(
          std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), reader);
      benchmark::DoNotOptimize(&message);
    }
  }
}

void BM_SmallDecodeNlohmann(benchmark::State& state) {
  const auto& bodies = smallBodies();
  for (auto _ : state) {
    for (const auto& body : bodies) {
      nlohmann::json json = nlohmann::json::parse(body);
      benchmark::DoNotOptimize(&json);
    }
  }
}

void BM_SmallDecodeSimdjson(benchmark::State& state) {
  simdjson::dom::parser parser;
  std::vector<simdjson::padded_string> bodies;
  for (const auto& body : smallBodies()) bodies.emplace_back(body);
  for (auto _ : state) {
    for (const auto& body : bodies) {
      simdjson::dom::element element;
      const auto error = parser.parse(body).get(element);
      benchmark::DoNotOptimize(error);
      benchmark::DoNotOptimize(&element);
    }
  }
}

BENCHMARK(BM_FrameEncode)->Arg(kFrameSmall)->Arg(kFrameLarge);
BENCHMARK(BM_EVPEncodeBlock)->Arg(kFrameSmall)->Arg(kFrameLarge);
BENCHMARK(BM_VideoEncode)->Arg(kVideoSmall)->Arg(kVideoLarge);
BENCHMARK(BM_Memcpy)->Arg(kVideoSmall)->Arg(kVideoLarge);
BENCHMARK(BM_SmallDecodeOurs);
BENCHMARK(BM_SmallDecodeNlohmann);
BENCHMARK(BM_SmallDecodeSimdjson);

// Keeps each benchmark's time per iteration (ns) by name, beside the usual console output; with
// --benchmark_repetitions the median is kept.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times[name] = run.GetAdjustedRealTime();
        medians.insert(name);
      } else if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !medians.count(name)) {
        times[name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::set<std::string> medians;
  std::map<std::string, double> times;
};

// ---- Hostile bodies -----------------------------------------------------------------

std::string deepNesting() {
  std::string s;
  const std::size_t depth = kMaxWireBodyBytes / 2;
  s.append(depth, '[');
  s.append(depth, ']');
  return s;
}

std::string manyMembers() {
  std::string s = R"({"ping":{"_0":1)";
  for (int i = 0; s.size() < kMaxWireBodyBytes - 32 && i < 500'000; ++i) {
    s += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
  }
  s += "}}";
  return s;
}

// As many unknown members as the structure limit lets through, all named
// apart: a record must not compare every name with every other.
std::string manyMembersWithinLimit() {
  std::string s = R"({"ping":{"_0":1)";
  for (std::size_t i = 0; 2 * (i + 3) < kMaxJsonStructure; ++i) {
    s += ",\"m" + std::to_string(i) + "\":0";
  }
  s += "}}";
  return s;
}

std::string hugeArray() {
  std::string s = R"({"input":{"_0":{"keyboardState":{"_0":[)";
  while (s.size() < kMaxWireBodyBytes - 8) s += "0,";
  s += "0]}}}}";
  return s;
}

std::string escapeHeavy() {
  std::string s = R"({"input":{"_0":{"text":{"submit":false,"_0":")";
  while (s.size() < kMaxWireBodyBytes - 16) s += "\\u00e9";
  s += "\"}}}}";
  return s;
}

std::string manyKeyCounts() {  // many members named like cases: the key-count rule
  std::string s = "{";
  for (int i = 0; s.size() < kMaxWireBodyBytes - 32; ++i) {
    s += (i ? "," : "");
    s += "\"ping\":{\"_0\":" + std::to_string(i) + "}";
  }
  s += "}";
  return s;
}

long currentRssKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void runHostile(const char* name, const std::string& body) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return;
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    std::string frame(4, '\0');
    const std::size_t n = body.size();
    frame[0] = static_cast<char>(n >> 24);
    frame[1] = static_cast<char>(n >> 16);
    frame[2] = static_cast<char>(n >> 8);
    frame[3] = static_cast<char>(n);
    frame += body;
    const long before = currentRssKiB();
    const auto start = std::chrono::steady_clock::now();
    const char* outcome = "accepted";
    try {
      KivFrameReader reader;
      std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(frame.data()),
                                          frame.size());
      while (!bytes.empty()) reader.feed(bytes);
    } catch (const KivProtocolException& e) {
      outcome =
          e.error == KivProtocolError::oversizedMessage ? "oversizedMessage" : "invalidMessage";
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    char line[256];
    const int len = std::snprintf(line, sizeof line, "%ld %.3f %s", before, ms, outcome);
    if (write(pipeFds[1], line, static_cast<std::size_t>(len)) < 0) _exit(2);
    _exit(0);
  }
  close(pipeFds[1]);
  char line[256] = {};
  const ssize_t got = read(pipeFds[0], line, sizeof line - 1);
  close(pipeFds[0]);
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  long before = 0;
  double ms = 0;
  char outcome[64] = "crashed";
  if (got > 0) std::sscanf(line, "%ld %lf %63s", &before, &ms, outcome);
  // The body and its frame copy exist before decoding starts; the peak beyond them is the
  // decoder's own.
  const double decoderMiB = static_cast<double>(usage.ru_maxrss - before) / 1024.0;
  std::printf(
      "hostile %-16s body=%zu bytes  time=%.1f ms  decoder_peak=%.1f MiB (%.2fx body)  %s\n", name,
      body.size(), ms, decoderMiB, decoderMiB * 1024 * 1024 / static_cast<double>(body.size()),
      outcome);
}

}  // namespace

int main(int argc, char** argv) {
  // Each benchmark and its baseline run nine times in random order and the
  // ratios use the medians, so a slow moment of the machine falls on both
  // sides alike. Flags given on the command line come later and win.
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=9";
  char interleaving[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  char minTime[] = "--benchmark_min_time=0.1";
  args.insert(args.begin() + 1, {repetitions, interleaving, aggregates, minTime});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  argc = count;
  argv = args.data();
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::fflush(stdout);
  bool hostile = true;  // --skip_hostile leaves them out (for profiling one benchmark)
  for (int i = 1; i < argc; ++i) hostile = hostile && std::strcmp(argv[i], "--skip_hostile") != 0;
  if (hostile) {
    runHostile("deep_nesting", deepNesting());
    runHostile("members", manyMembers());
    runHostile("members_in_limit", manyMembersWithinLimit());
    runHostile("huge_array", hugeArray());
    runHostile("escapes", escapeHeavy());
    runHostile("case_keys", manyKeyCounts());
  }
  std::fflush(stdout);

  auto& t = reporter.times;
  auto ratio = [&](const char* name, const std::string& ours, const std::string& base) {
    if (t.count(ours) && t.count(base) && t[base] > 0) {
      std::printf("ratio %s %.3f\n", name, t[ours] / t[base]);
    }
  };
  ratio("frame_encode", "BM_FrameEncode/3144704", "BM_EVPEncodeBlock/3144704");
  ratio("video_encode", "BM_VideoEncode/1000000", "BM_Memcpy/1000000");
  const double messages = static_cast<double>(smallBodies().size());
  for (const char* name :
       {"BM_SmallDecodeOurs", "BM_SmallDecodeNlohmann", "BM_SmallDecodeSimdjson"}) {
    if (t.count(name)) std::printf("%s per message %.0f ns\n", name, t[name] / messages);
  }
  ratio("small_decode_against_nlohmann", "BM_SmallDecodeOurs", "BM_SmallDecodeNlohmann");
  return 0;
}
