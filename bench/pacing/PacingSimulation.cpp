// A simulated link that drives the real video delivery on a virtual clock.
//
//   capture (24 pictures/s) ─▶ encoder (one frame per credit) ─▶ delivery
//        ─▶ channel (one frame slot, a socket send buffer) ─▶ link (bandwidth,
//        one-way delay) ─▶ phone decoder (serial) ─▶ receipt back over the link
//
// Every scenario runs 20 s on its link, then the link improves to 50 Mbit/s
// at 5 ms for 10 s. The first part gives delivered frames, fps and queueing
// delay; the second shows how fast the stream recovers. Queueing delay is a
// frame's capture-to-decoded time minus what it cannot avoid (encoding,
// transmission at the link's rate, one-way delay, decoding): time spent
// waiting for a credit, for the channel, in the link's queue or for the
// decoder.
//
// Each link runs twice: with the encode time of a quiet machine and of a busy
// one (four processes keep four cores busy). Both are measured first, in this
// run: libx265 as the program sets it up (X265Encoder) coding 1920 x 1080
// pictures of text scrolled 8 pixels a picture (what scrolling at 60 Hz gives
// at 24 pictures a second), already converted to 4:2:0 as the capture thread
// hands them over; the median time per picture. When encoding takes longer
// than a frame interval the encoder sets the pace, and the measure is the
// share of what it can make that is delivered.
//
// The link constants are fixed: the program guards against regressions in the
// pacing, it does not tune it.
//
// Ends with `ratio` lines, each a ratio: `delivered_fast_links` is the share
// of the pictures the encoder can make that reach the phone on the fast links
// (higher is better, 1 at most); `p90_delay_fast_links_of_goal` is the worst
// fast link's 90th-percentile queueing delay over the 0.12 s goal (lower is
// better; at most 1 meets it); `_loaded` the same with the busy machine's
// encode time.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "bench/support/CpuLoad.h"
#include "bench/support/TextPage.h"
#include "platform/media/I420Picture.h"
#include "platform/media/X265Encoder.h"
#include "transport/KivReliability.h"

namespace kiv {
namespace {

constexpr double captureRate = 24.0;         // pictures per second
constexpr double decodeTime = 0.006;         // seconds per frame on the phone
constexpr double keyFrameFactor = 10.0;      // a key frame is this much larger
constexpr double keyFrameInterval = 10.0;    // seconds between key frames
constexpr std::int64_t headerBytes = 300;    // wire envelope of a video frame
constexpr double sendBufferBytes = 1 << 20;  // the socket's send buffer
constexpr double slowPhase = 20.0;           // seconds on the scenario's link
constexpr double totalTime = 30.0;           // then 10 s on the improved link
constexpr double improvedBandwidth = 50e6;
constexpr double improvedDelay = 0.005;
constexpr double delayGoal = 0.12;  // seconds

struct Scenario {
  const char* name;
  double bandwidth;  // bit/s
  double oneWayDelay;
  double bitRate;  // the encoder's target, bit/s (the route's video bit rate)
};

// A discrete-event clock: events run in time order, ties first in first out.
class EventClock {
 public:
  double now() const { return now_; }
  void at(double time, std::function<void()> fn) {
    events_.push(Event{std::max(time, now_), counter_++, std::move(fn)});
  }
  void runUntil(double end) {
    while (!events_.empty() && events_.top().time <= end) {
      Event event = events_.top();
      events_.pop();
      now_ = event.time;
      event.fn();
    }
    now_ = end;
  }

 private:
  struct Event {
    double time;
    std::uint64_t order;
    std::function<void()> fn;
    bool operator>(const Event& other) const {
      return time != other.time ? time > other.time : order > other.order;
    }
  };
  double now_ = 0;
  std::uint64_t counter_ = 0;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
};

struct FrameRecord {
  double capturedAt;
  double decodedAt;
  double queueing;
};

struct Result {
  int captured = 0;  // pictures captured during the first phase
  int delivered = 0;
  double fps = 0;
  double p50 = 0;
  double p90 = 0;
  double maxQueueing = 0;
  double latencyP90 = 0;                 // capture to decoded
  double longestGap = 0;                 // between decoded frames, first phase
  std::optional<double> recoveredAfter;  // seconds after the link improved
  std::vector<double> windowTrace;       // the window at every whole second
};

double percentileOf(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(std::lround(p * (values.size() - 1)));
  return values[std::min(index, values.size() - 1)];
}

Result run(const Scenario& scenario, double encodeTime) {
  EventClock clock;
  KivVideoFrameDelivery delivery;
  delivery.now = [&] { return clock.now(); };
  delivery.resetForNewPhone(std::nullopt);
  delivery.byteBudget = static_cast<std::int64_t>(scenario.bitRate) / 8 * 3 / 10;

  std::mt19937 random(7);
  std::uniform_real_distribution<double> jitter(0.85, 1.15);
  const double frameBytes = scenario.bitRate / captureRate / 8.0;

  auto bandwidth = [&](double t) { return t < slowPhase ? scenario.bandwidth : improvedBandwidth; };
  auto oneWay = [&](double t) { return t < slowPhase ? scenario.oneWayDelay : improvedDelay; };

  // Producer state (the capture output).
  bool credit = true;
  bool encoding = false;
  std::optional<double> pendingPicture;  // capture time of the newest picture
  std::uint64_t sequence = 0;
  double nextKeyFrame = 0;
  const Uuid stream = Uuid::random();
  const Uuid generation = delivery.generation;
  std::vector<double> captureTimeOf(1, 0.0);  // by sequence

  // Channel and link state.
  bool slotBusy = false;
  double linkFreeAt = 0;
  double decoderFreeAt = 0;

  Result result;
  std::vector<FrameRecord> decoded;

  std::function<void()> startEncode = [&] {
    if (!credit || encoding || !pendingPicture) return;
    credit = false;
    encoding = true;
    const double capturedAt = *pendingPicture;
    pendingPicture.reset();
    clock.at(clock.now() + encodeTime, [&, capturedAt] {
      encoding = false;
      const bool key = clock.now() >= nextKeyFrame;
      if (key) nextKeyFrame = clock.now() + keyFrameInterval;
      const auto bytes =
          static_cast<std::size_t>(frameBytes * (key ? keyFrameFactor : 1.0) * jitter(random));
      KivVideoFrame frame;
      frame.streamID = stream;
      frame.sequence = ++sequence;
      frame.isKeyFrame = key;
      frame.data = Bytes(std::vector<std::uint8_t>(bytes));
      captureTimeOf.push_back(capturedAt);
      delivery.offer(std::move(frame), generation);
    });
  };

  delivery.grantCredit = [&] {
    credit = true;
    clock.at(clock.now(), [&] { startEncode(); });  // the encoder runs on its own queue
  };

  delivery.send = [&](const KivVideoFrame& frame) {
    if (slotBusy) return false;
    slotBusy = true;
    const double now = clock.now();
    const double wire = static_cast<double>(frame.data.size() + headerBytes);
    const double rate = bandwidth(std::max(now, linkFreeAt)) / 8.0;  // bytes/s
    // The frame is written once its last byte fits into the send buffer.
    const double writtenAt = std::max(now, linkFreeAt - (sendBufferBytes - wire) / rate);
    const double start = std::max(now, linkFreeAt);
    const double transmit = wire / rate;
    linkFreeAt = start + transmit;
    const double arrival = linkFreeAt + oneWay(linkFreeAt);
    const double decodeStart = std::max(arrival, decoderFreeAt);
    decoderFreeAt = decodeStart + decodeTime;
    const double capturedAt = captureTimeOf[frame.sequence];
    const double unavoidable = encodeTime + transmit + oneWay(linkFreeAt) + decodeTime;
    const double decodedAt = decoderFreeAt;
    const KivFrameReceipt receipt{frame.streamID, frame.sequence};
    clock.at(writtenAt, [&] {
      slotBusy = false;
      delivery.pump();
    });
    clock.at(decodedAt, [&, capturedAt, unavoidable] {
      decoded.push_back(
          {capturedAt, clock.now(), std::max(0.0, clock.now() - capturedAt - unavoidable)});
    });
    clock.at(decodedAt + oneWay(decodedAt), [&, receipt] { delivery.acknowledge(receipt); });
    return true;
  };

  // Capture ticks and the window trace.
  const int ticks = static_cast<int>(totalTime * captureRate);
  for (int i = 0; i < ticks; ++i) {
    const double t = i / captureRate;
    clock.at(t, [&, t] {
      if (t < slowPhase) ++result.captured;
      pendingPicture = t;
      startEncode();
    });
  }
  for (int second = 0; second < static_cast<int>(totalTime); ++second) {
    clock.at(second, [&] { result.windowTrace.push_back(delivery.window); });
  }
  clock.runUntil(totalTime + 5.0);

  std::vector<double> queueing;
  std::vector<double> latency;
  double previous = 0;
  for (const FrameRecord& frame : decoded) {
    if (frame.capturedAt >= slowPhase) continue;
    ++result.delivered;
    queueing.push_back(frame.queueing);
    latency.push_back(frame.decodedAt - frame.capturedAt);
    result.maxQueueing = std::max(result.maxQueueing, frame.queueing);
    result.longestGap = std::max(result.longestGap, frame.decodedAt - previous);
    previous = frame.decodedAt;
  }
  result.fps = result.delivered / slowPhase;
  result.p50 = percentileOf(queueing, 0.5);
  result.p90 = percentileOf(queueing, 0.9);
  result.latencyP90 = percentileOf(latency, 0.9);

  // Recovery: the start of the first half second after the improvement from
  // which every half second decodes at least 90% of the pictures the encoder
  // can make and keeps the queueing delay within the goal.
  const double bucket = 0.5;
  const int buckets = static_cast<int>((totalTime - slowPhase) / bucket);
  std::vector<int> counts(buckets, 0);
  std::vector<double> worst(buckets, 0);
  for (const FrameRecord& frame : decoded) {
    if (frame.capturedAt < slowPhase || frame.capturedAt >= totalTime) continue;
    const int index = static_cast<int>((frame.capturedAt - slowPhase) / bucket);
    ++counts[index];
    worst[index] = std::max(worst[index], frame.queueing);
  }
  for (int first = 0; first < buckets; ++first) {
    bool good = true;
    for (int i = first; i < buckets && good; ++i) {
      good = counts[i] >= 0.9 * std::min(captureRate, 1 / encodeTime) * bucket &&
             worst[i] <= delayGoal;
    }
    if (good) {
      result.recoveredAfter = first * bucket;
      break;
    }
  }
  return result;
}

// The median seconds libx265, as the program sets it up, takes per picture of
// scrolling text at 1920 x 1080 and the local route's bit rate; 0 when no
// encoder can be made.
double measuredEncodeTime() {
  constexpr int width = 1920, height = 1080, pictures = 36, step = 8;
  PixelBuffer page;
  page.resize(width, 2 * height);
  bench::drawTextPage(bench::textPageStrokes(width, 2 * height), page);
  std::vector<PixelBuffer> frames(pictures);
  for (int i = 0; i < pictures; ++i) {
    const int top = (i * step) % height;
    if (!convertBgraToI420({page.row(top), width, height, page.stride}, frames[i])) return 0;
  }
  auto encoder = X265Encoder::make({width, height, 16'000'000, static_cast<int>(captureRate)});
  if (!encoder) return 0;
  std::vector<double> times;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < pictures; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const auto result =
          encoder->encode(frames[i], round == 0 && i == 0, (round * pictures + i) * 1'000'000 / 24);
      const double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (result.kind != X265Encoder::Result::Kind::picture) return 0;
      if (round == 1) times.push_back(took);  // the first round warms up
    }
  }
  return percentileOf(times, 0.5);
}

}  // namespace
}  // namespace kiv

int main() {
  using kiv::Scenario;
  // The local route's bit rate is 16 Mbit/s; the slowest link stands for a
  // remote phone over Tailscale, whose bit rate is 5 Mbit/s.
  const Scenario scenarios[] = {
      {"50Mbit/5ms", 50e6, 0.005, 16e6},
      {"20Mbit/20ms", 20e6, 0.020, 16e6},
      {"8Mbit/30ms", 8e6, 0.030, 16e6},
      {"2Mbit/80ms", 2e6, 0.080, 5e6},
  };
  bool expectationsHeld = true;
  std::printf("pacing simulation: 24 pictures/s, %gs on each link, then %gs at 50 Mbit/s 5 ms\n",
              kiv::slowPhase, kiv::totalTime - kiv::slowPhase);
  struct Case {
    const char* name;
    double encodeTime;
    double delivered = 0;
    double p90 = 0;
  };
  const double quietEncodeTime = kiv::measuredEncodeTime();
  double loadedEncodeTime;
  {
    kiv::bench::CpuLoad load(4);
    loadedEncodeTime = kiv::measuredEncodeTime();
  }
  if (quietEncodeTime <= 0 || loadedEncodeTime <= 0) {
    std::fprintf(stderr, "pacing simulation: no encode time measured (no encoder)\n");
    return 1;
  }
  std::printf(
      "encode time measured at 1920x1080, scrolling text: quiet %.1f ms, 4 cores busy %.1f ms\n",
      quietEncodeTime * 1000, loadedEncodeTime * 1000);
  Case cases[] = {{"quiet", quietEncodeTime}, {"loaded", loadedEncodeTime}};
  for (Case& c : cases) {
    int fastPossible = 0;
    int fastDelivered = 0;
    for (const Scenario& scenario : scenarios) {
      const kiv::Result r = kiv::run(scenario, c.encodeTime);
      const bool fast = scenario.bandwidth >= 1.2 * scenario.bitRate;
      // What the encoder can make at most: a picture per capture, or per encode
      // when encoding takes longer than a capture interval.
      const int possible =
          std::min(r.captured,
                   static_cast<int>(kiv::slowPhase / std::max(c.encodeTime, 1 / kiv::captureRate)));
      const double ratio = static_cast<double>(r.delivered) / possible;
      char recoveredText[32] = "never";
      if (r.recoveredAfter)
        std::snprintf(recoveredText, sizeof recoveredText, "within %.1f s", *r.recoveredAfter);
      const std::string recovered = recoveredText;
      std::printf(
          "%-6s encode %2.0f ms %-12s bitrate %4.1f Mbit/s %s: delivered %d/%d possible (%.3f) "
          "fps %.1f queueing p50 %.0f ms p90 %.0f ms max %.0f ms latency p90 %.0f ms longest gap "
          "%.2f s, after improvement recovered %s\n",
          c.name, c.encodeTime * 1000, scenario.name, scenario.bitRate / 1e6,
          fast ? "fast" : "slow", r.delivered, possible, ratio, r.fps, r.p50 * 1000, r.p90 * 1000,
          r.maxQueueing * 1000, r.latencyP90 * 1000, r.longestGap, recovered.c_str());
      std::printf("%-6s %-12s window each second:", c.name, scenario.name);
      for (double w : r.windowTrace) std::printf(" %.1f", w);
      std::printf("\n");
      if (fast) {
        fastPossible += possible;
        fastDelivered += r.delivered;
        c.p90 = std::max(c.p90, r.p90);
        if (ratio < 0.95 || r.p90 > kiv::delayGoal) expectationsHeld = false;
      } else if (!r.recoveredAfter || *r.recoveredAfter > 2.0 || r.longestGap > 5.0) {
        expectationsHeld = false;
      }
    }
    c.delivered = static_cast<double>(fastDelivered) / std::max(fastPossible, 1);
  }
  std::printf("expectations %s\n", expectationsHeld ? "held" : "MISSED");
  std::printf("ratio delivered_fast_links %.4f\n", cases[0].delivered);
  std::printf("ratio p90_delay_fast_links_of_goal %.4f\n", cases[0].p90 / kiv::delayGoal);
  std::printf("ratio delivered_fast_links_loaded %.4f\n", cases[1].delivered);
  std::printf("ratio p90_delay_fast_links_of_goal_loaded %.4f\n", cases[1].p90 / kiv::delayGoal);
  return 0;
}
