// Remote input on X, in one run on an Xvfb of its own:
//
//   input_latency  a phone `input` message (its decoded frame body: decode,
//                  validate, InputController, XTest, flush) until a client
//                  window reads the MotionNotify, against a bare
//                  XTestFakeMotionEvent + XFlush to the same client; p50 and p99,
//                  the two kinds interleaved so both see the same server.
//   typing         1,000 mixed characters (ASCII, Latin-1, Greek, CJK, arrows,
//                  emoji) typed as one text input; every character must arrive
//                  in order; characters per second.
//
// Ends with "ratio input_latency <ours p50 / bare p50>" (lower is better).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "input/InputController.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/input/XTestEventPort.h"
#include "platform/x11/keyboard/X11KeyCodes.h"
#include "protocol/KivFraming.h"
#include "protocol/KivMessage.h"
#include "tests/support/PrivateXvfb.h"
#include "tests/support/RecordingXClient.h"

#include <X11/extensions/XTest.h>

using namespace kiv;
using Clock = std::chrono::steady_clock;

namespace {

std::unique_ptr<X11Connection> connect(const std::string& name) {
  auto opened = X11Connection::open(name);
  if (!std::holds_alternative<std::unique_ptr<X11Connection>>(opened)) return nullptr;
  return std::move(std::get<std::unique_ptr<X11Connection>>(opened));
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

const std::u32string kPieces = U"Hello, world! é ß ñ Ω λ → ← 日本語 😀 x=42; ";

std::string mixedText(std::size_t count) {
  std::u32string text;
  while (text.size() < count) text += kPieces[text.size() % kPieces.size()];
  std::string utf8;
  for (char32_t c : text) {
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else if (c < 0x800) {
      utf8 += static_cast<char>(0xc0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      utf8 += static_cast<char>(0xe0 | (c >> 12));
      utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      utf8 += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      utf8 += static_cast<char>(0xf0 | (c >> 18));
      utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      utf8 += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return utf8;
}

}  // namespace

int main() {
  test::PrivateXvfb server("1920x1080x24");
  if (!server.started()) {
    std::fprintf(stderr, "bench_input: Xvfb did not start\n");
    return 1;
  }
  test::RecordingXClient client(server.name(), KeyPressMask | PointerMotionMask);
  auto bare = connect(server.name());
  auto made = XTestEventPort::create({.displayName = server.name()});
  if (!client.ok() || !bare || !std::holds_alternative<std::unique_ptr<XTestEventPort>>(made)) {
    std::fprintf(stderr, "bench_input: cannot connect to %s\n", server.name().c_str());
    return 1;
  }
  auto xtest = std::move(std::get<std::unique_ptr<XTestEventPort>>(made));

  XEvent event;

  InputController::Ports ports;
  ports.events = xtest->port();
  ports.displayBounds = [](std::uint32_t) { return InputRect{0, 0, 1920, 1080}; };
  ports.clock = [] {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
  };
  InputController controller(std::move(ports));

  // The phone's message bodies, as they come off the wire (without the length).
  auto bodyFor = [](double x) {
    KivMessage message{KivMessage::Input{KivInput{KivInput::MoveAbsolute{{}, 1, x, 0.5}}}};
    std::string wire = encodeWireMessage(message);
    return std::vector<std::uint8_t>(wire.begin() + 4, wire.end());
  };
  const std::vector<std::uint8_t> bodies[2] = {bodyFor(0.25), bodyFor(0.75)};
  json::JsonReader reader;

  constexpr int kWarmup = 200, kRounds = 3000;
  std::vector<double> ours, baseline;
  for (int i = 0; i < kWarmup + kRounds; ++i) {
    const int side = i % 2;
    // Ours: decode, then the controller posts and flushes.
    auto start = Clock::now();
    KivMessage message = decodeWireBody(bodies[side], reader);
    const auto& input = std::get<KivMessage::Input>(message.value).input;
    controller.perform(input, 1, 0, false, std::nullopt);
    if (!client.waitFor(MotionNotify, event)) {
      std::fprintf(stderr, "bench_input: motion lost\n");
      return 1;
    }
    double oursSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Bare XTest to the other position.
    start = Clock::now();
    XTestFakeMotionEvent(bare->display(), -1, side ? 480 : 1440, 300, CurrentTime);
    XFlush(bare->display());
    if (!client.waitFor(MotionNotify, event)) {
      std::fprintf(stderr, "bench_input: motion lost\n");
      return 1;
    }
    double bareSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (i >= kWarmup) {
      ours.push_back(oursSeconds * 1e6);
      baseline.push_back(bareSeconds * 1e6);
    }
  }
  double oursP50 = percentile(ours, 0.5), oursP99 = percentile(ours, 0.99);
  double bareP50 = percentile(baseline, 0.5), bareP99 = percentile(baseline, 0.99);
  std::printf("input_latency ours  p50 %.1f us  p99 %.1f us  (%d moves)\n", oursP50, oursP99,
              kRounds);
  std::printf("input_latency bare  p50 %.1f us  p99 %.1f us\n", bareP50, bareP99);

  // Typing: one text input of 1,000 mixed characters; all must arrive, in order.
  const std::string text = mixedText(1000);
  std::u32string expected;
  while (expected.size() < 1000) expected += kPieces[expected.size() % kPieces.size()];
  auto start = Clock::now();
  controller.perform(KivInput{KivInput::Text{text, false}}, 1, 0, false, std::nullopt);
  std::u32string received;
  while (received.size() < expected.size() && client.waitFor(KeyPress, event)) {
    char buffer[16];
    KeySym keysym = 0;
    XLookupString(&event.xkey, buffer, sizeof buffer, &keysym, nullptr);
    if (test::isModifierKeysym(static_cast<std::uint32_t>(keysym))) continue;
    received += codePointForKeysym(static_cast<std::uint32_t>(keysym)).value_or(U'?');
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::size_t same = 0;
  while (same < received.size() && same < expected.size() && received[same] == expected[same])
    ++same;
  std::printf("typing %zu characters in %.3f s: %.0f characters/s, %zu arrived in order%s\n",
              expected.size(), seconds, static_cast<double>(received.size()) / seconds, same,
              same == expected.size() && received.size() == expected.size()
                  ? ", none lost or reordered"
                  : " (LOST OR REORDERED)");
  std::printf("ratio input_latency %.3f\n", oursP50 / bareP50);
  return same == expected.size() ? 0 : 1;
}
