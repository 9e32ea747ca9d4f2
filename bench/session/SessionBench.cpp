// The phone's text request through the whole session, on an Xvfb of its own:
//
//   text_request  a 1,000-character textRequest (ledger, gate, dictation stop,
//                 InputController, XTest) until a client window has read its
//                 last character, against the same text typed through
//                 InputController.perform directly; the two interleaved,
//                 median of each.
//
//   e2e_latency   glass to phone, e2e_latency_in_motion beside it and the
//                 resident memory over 25 sessions: see StreamLatencyBench.cpp.
//
// Ends with "ratio text_request <ours median / direct median>" and
// "ratio e2e_latency <ours p50 / direct p50>" (lower is better).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/SimulatedConnection.h"
#include "platform/net/TlsContext.h"
#include "platform/x11/input/XTestEventPort.h"
#include "protocol/KivFraming.h"
#include "session/CompanionModel.h"
#include "tests/session/SimulatedPlatform.h"
#include "tests/support/PrivateXvfb.h"
#include "tests/support/RecordingXClient.h"

using namespace kiv;
using Clock = std::chrono::steady_clock;

bool runStreamLatencyBench(const std::string& displayName);

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  test::PrivateXvfb server("1920x1080x24");
  if (!server.started()) {
    std::fprintf(stderr, "bench_session: Xvfb did not start\n");
    return 1;
  }
  auto client = std::make_unique<test::RecordingXClient>(server.name(), KeyPressMask);
  auto made = XTestEventPort::create({.displayName = server.name()});
  if (!client->ok() || !std::holds_alternative<std::unique_ptr<XTestEventPort>>(made)) {
    std::fprintf(stderr, "bench_session: cannot connect to %s\n", server.name().c_str());
    return 1;
  }
  auto xtest = std::move(std::get<std::unique_ptr<XTestEventPort>>(made));

  // The session on the simulated platform, its input going to the real server.
  test::SimulatedPlatform sim;
  Platform platform = sim.platform();
  platform.input.events = xtest->port();
  platform.input.clock = [&sim] { return sim.loop.uptime(); };
  platform.input.displayBounds = [](std::uint32_t) {
    return std::optional(InputRect{0, 0, 1920, 1080});
  };
  InputController direct(platform.input);
  auto model = CompanionModel::make(std::move(platform));
  auto connection = test::connectSimulatedPhone(sim.loop, *model, "Bench iPhone");
  model->setIsSharing(true);
  model->setIsStreaming(true);
  model->setControlEnabled(true);
  sim.loop.runUntilIdle();

  const std::u32string pieces = U"Grüße 世界 ✓ text, 42; ";
  std::string text;
  std::size_t characters = 0;
  for (; characters < 1000; ++characters) {
    const char32_t c = pieces[characters % pieces.size()];
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xc0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      text += static_cast<char>(0xe0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      text += static_cast<char>(0x80 | (c & 0x3f));
    }
  }

  constexpr int kWarmup = 1, kRounds = 7;
  std::vector<double> ours, baseline;
  for (int i = 0; i < kWarmup + kRounds; ++i) {
    auto start = Clock::now();
    model->handleTextRequest({Uuid::random(), text, false});
    if (!client->readCharacters(characters)) {
      std::fprintf(stderr, "bench_session: characters lost (%s)\n", model->status().c_str());
      return 1;
    }
    const double oursSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    sim.loop.runUntilIdle();
    start = Clock::now();
    direct.perform(KivInput{KivInput::Text{text, false}}, 1, 0, false, std::nullopt);
    if (!client->readCharacters(characters)) {
      std::fprintf(stderr, "bench_session: characters lost (direct)\n");
      return 1;
    }
    const double directSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (i >= kWarmup) {
      ours.push_back(oursSeconds * 1e3);
      baseline.push_back(directSeconds * 1e3);
    }
  }
  const double oursMedian = median(ours), directMedian = median(baseline);
  std::printf("text_request ours    median %.2f ms for %zu characters (%d rounds)\n", oursMedian,
              characters, kRounds);
  std::printf("text_request direct  median %.2f ms\n", directMedian);
  std::printf("ratio text_request %.3f\n", oursMedian / directMedian);
  client.reset();  // its full-screen window would hide the stream's marker
  return runStreamLatencyBench(server.name()) ? 0 : 1;
}
