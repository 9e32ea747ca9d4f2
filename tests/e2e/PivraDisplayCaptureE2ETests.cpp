// The stream of the Pivra Display on an Xorg with the dummy driver, through
// the whole session: the session captures the virtual display with the X11
// backend, a phone (a client-role channel over loopback TLS) receives its
// frames, and another client changes the screen under it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/x11/capture/X11ScreenCapture.h"
#include "platform/x11/display/X11DisplayList.h"
#include "platform/x11/display/X11DisplayUndo.h"
#include "platform/x11/display/X11ScreenChanges.h"
#include "platform/x11/display/X11VirtualMonitor.h"
#include "session/CompanionModel.h"
#include "session/ScreenDisplays.h"
#include "tests/e2e/RealCapturePorts.h"
#include "tests/session/SimulatedPlatform.h"
#include "tests/support/PrivateXorg.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

namespace kiv {
namespace {

struct Phone {
  std::shared_ptr<SecureChannel> channel;
  int frames = 0;
};

// Another client sets the screen to the outputs' own size (xrandr --fb) while
// the mode is off: the Pivra Display's area leaves the framebuffer until the
// program enlarges it again. The phone's frames keep coming (or, where the
// capture ended, come back by themselves), with no click on this computer.
TEST(PivraDisplayCaptureEndToEnd, FramesKeepComingAfterAnotherClientShrinksTheScreen) {
  test::PrivateXorg xorg(PIVRA_XORG_DUMMY_CONF);
  START_XORG_OR_SKIP(xorg);
  test::runXrandr(xorg.name(), {"--output", "DUMMY0", "--mode", "1920x1080", "--pos", "0x0"});
  char pattern[] = "/tmp/pivra-e2e-XXXXXX";
  ASSERT_TRUE(mkdtemp(pattern));
  const std::filesystem::path folder = pattern;
  test::SimulatedPlatform sim;
  X11DisplayUndo undo(folder / "display-undo.txt");
  auto monitorOpened = X11VirtualMonitor::open(xorg.name(), sim.loop, undo);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<X11VirtualMonitor>>(monitorOpened));
  auto monitors = std::move(std::get<std::unique_ptr<X11VirtualMonitor>>(monitorOpened));
  const auto pivra = monitors->create(1280, 800, [] {});
  ASSERT_TRUE(pivra);
  auto listOpened = X11DisplayList::open(xorg.name());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<X11DisplayList>>(listOpened));
  auto displays = std::move(std::get<std::unique_ptr<X11DisplayList>>(listOpened));
  auto changesOpened = X11ScreenChanges::open(xorg.name(), sim.loop);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<X11ScreenChanges>>(changesOpened));
  auto changes = std::move(std::get<std::unique_ptr<X11ScreenChanges>>(changesOpened));
  changes->onChange = [&sim] { sim.systemEvents.fire(SystemEvent::screenParametersChanged); };

  Platform p = test::platformCapturing(sim, displays.get(), xorg.name());
  p.permissions.screenRecording = [] { return true; };
  auto model = CompanionModel::make(std::move(p));
  model->startSharing();
  ASSERT_TRUE(sim.loop.runUntil([&] { return model->port().has_value(); }, 10));
  model->setSelectedDisplayID(*pivra);

  // Something that changes on the Pivra Display, so that there is a picture to send.
  Display* client = XOpenDisplay(xorg.name().c_str());
  ASSERT_TRUE(client);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  const Window painted =
      XCreateWindow(client, DefaultRootWindow(client), 1920 + 100, 100, 300, 200, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
  XMapWindow(client, painted);
  unsigned long colour = 0x204060;
  const auto paint = [&] {
    colour ^= 0x00ff00;
    XSetWindowBackground(client, painted, colour);
    XClearWindow(client, painted);
    XFlush(client);
  };
  paint();

  const auto key = sim.secrets.item(PairingSecretStore::itemKey());
  ASSERT_TRUE(key);
  KivClientInfo hello;
  hello.name = "JPEG phone";
  hello.version = 1;
  Phone phone;
  phone.channel =
      SecureChannel::connectTo(sim.loop, *SocketAddress::numeric("127.0.0.1", *model->port()),
                               SecureChannel::makeClientParameters(*key), hello);
  phone.channel->onMessage = [&phone](const KivMessage& m) {
    if (std::holds_alternative<KivMessage::Frame>(m.value)) ++phone.frames;
  };
  phone.channel->start();
  // Virtual time: the session's timers move only when the test moves them.
  const auto framesAfter = [&](int count, double seconds) {
    for (int step = 0; step < seconds * 10; ++step) {
      paint();
      if (sim.loop.runUntil([&] { return phone.frames > count; }, 0.1)) return true;
      sim.loop.advance(0.1);
    }
    return phone.frames > count;
  };
  ASSERT_TRUE(framesAfter(0, 20)) << model->status();
  ASSERT_EQ(model->selectedDisplayID(), *pivra);

  test::runXrandr(xorg.name(), {"--fb", "1920x1080"});
  // A change on the display while the loop does not run yet, so the program
  // has not enlarged the screen again: the capture thread looks at an area
  // that lies off the screen meanwhile.
  paint();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int before = phone.frames;
  EXPECT_TRUE(framesAfter(before, 20)) << model->status();
  EXPECT_TRUE(model->isStreaming()) << model->status();
  EXPECT_EQ(model->selectedDisplayID(), *pivra);
  model.reset();
  XCloseDisplay(client);
  monitors.reset();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kiv
