// The phone's key and text requests through the whole session to a real X
// client: the session on the simulated platform, its input posted with XTest
// to an Xvfb of the test's own, where a focused window reads every key press
// as UTF-8 (Xutf8LookupString), as an application would.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/net/SimulatedConnection.h"
#include "platform/net/TlsContext.h"
#include "platform/x11/input/XTestEventPort.h"
#include "protocol/KivFraming.h"
#include "session/CompanionModel.h"
#include "tests/session/SimulatedPlatform.h"
#include "tests/support/X11TestServer.h"

// Xlib's macros clash with GoogleTest: included last.
#include "tests/support/RecordingXClient.h"

namespace kiv {
namespace {

TEST(SessionInputEndToEnd, TextAndKeyRequestsReachAnXClientOnce) {
  SKIP_WITHOUT_X_SERVER();
  test::PrivateXvfb server("640x480x24");
  ASSERT_TRUE(server.started());
  auto made = XTestEventPort::create({.displayName = server.name()});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<XTestEventPort>>(made));
  auto xtest = std::move(std::get<std::unique_ptr<XTestEventPort>>(made));
  test::RecordingXClient window(server.name(), KeyPressMask);
  ASSERT_TRUE(window.ok());
  ASSERT_TRUE(window.openInputContext());

  test::SimulatedPlatform sim;
  Platform platform = sim.platform();
  platform.input.events = xtest->port();
  platform.input.clock = [&sim] { return sim.loop.uptime(); };
  platform.input.displayBounds = [](std::uint32_t) {
    return std::optional(InputRect{0, 0, 640, 480});
  };
  auto model = CompanionModel::make(std::move(platform));
  auto connection = test::connectSimulatedPhone(sim.loop, *model, "Test iPhone");
  model->setIsSharing(true);
  model->setIsStreaming(true);
  model->setControlEnabled(true);
  sim.loop.runUntilIdle();

  const Uuid textID = Uuid::random();
  model->handleTextRequest({textID, "Grüße 世界 ✓", true});
  sim.loop.runUntilIdle();
  EXPECT_EQ(model->status(), "Text forwarded to the X server.");
  EXPECT_EQ(window.readText("Grüße 世界 ✓\n", std::chrono::milliseconds(100)), "Grüße 世界 ✓\n");
  // Replayed: answered again, typed not again.
  model->handleTextRequest({textID, "Grüße 世界 ✓", true});
  sim.loop.runUntilIdle();
  EXPECT_EQ(window.readText("x", std::chrono::milliseconds(0), std::chrono::milliseconds(300)), "");

  const Uuid keyID = Uuid::random();
  model->handleKeyRequest({keyID, KivKey::enter});
  model->handleKeyRequest({keyID, KivKey::enter});
  model->handleKeyRequest({keyID, KivKey::enter});
  sim.loop.runUntilIdle();
  EXPECT_EQ(window.readText("\n", std::chrono::milliseconds(200)), "\n") << "pressed once";

  // The phone read the answers in order.
  std::vector<std::string> kinds;
  for (const auto& frame : connection->written) {
    const auto bytes =
        std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()).subspan(4);
    const auto message = decodeWireBody(bytes);
    if (message.kind() != KivMessageKind::ping) kinds.emplace_back(caseName(message));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"textResult", "status", "textResult", "status",
                                             "status", "keyResult", "keyResult", "keyResult"}));
}

}  // namespace
}  // namespace kiv
