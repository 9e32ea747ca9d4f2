#pragma once

// The session's platform made of simulations, on a virtual clock: settings in
// memory, an in-memory credential store, a scripted interface list and path
// monitor, a listener on loopback with simulated Bonjour, the simulated display
// server (its displays are the display list), scripted system events and host
// facts, and a recording log.
//
// Declare it before the model so it outlives it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/SimulatedDisplayServer.h"
#include "platform/bonjour/SimulatedBonjour.h"
#include "platform/cursor/SimulatedCursorSource.h"
#include "platform/keychain/SimulatedSecretItems.h"
#include "platform/log/SimulatedLog.h"
#include "platform/loop/MainLoop.h"
#include "platform/net/SimulatedConnection.h"
#include "platform/net/TlsContext.h"
#include "platform/power/SimulatedPowerAssertions.h"
#include "platform/screen/SimulatedScreen.h"
#include "platform/store/SettingsStore.h"
#include "platform/window/SimulatedFrontWindow.h"
#include "protocol/KivFraming.h"
#include "session/CompanionModel.h"
#include "session/Platform.h"
#include "transport/SecureChannel.h"

namespace kiv::test {

// 2026-12-15T03:49:20Z
inline const std::chrono::system_clock::time_point kWallStart =
    std::chrono::system_clock::time_point(std::chrono::seconds(1'797'306'560));

class SimulatedSystemEvents {
 public:
  SystemEventsPort port() {
    SystemEventsPort port{[this](SystemEvent event, std::function<void()> handler) {
                            const auto token = nextToken++;
                            active[token] = {event, handler};
                            everSubscribed.push_back({event, std::move(handler)});
                            return token;
                          },
                          [this](SystemEventsPort::Token token) { active.erase(token); }, nullptr,
                          nullptr, nullptr};
    // Holds count only while a willSleep is delivered, as with logind.
    port.holdSleep = [this]() -> std::function<void()> {
      if (!delivering) return [] {};
      ++sleepHolds;
      auto once = std::make_shared<bool>(false);
      return [this, once] {
        if (!*once) --sleepHolds;
        *once = true;
      };
    };
    port.sessionOnConsole = [this] { return onConsole; };
    port.screenLocked = [this] { return locked; };
    return port;
  }
  // Delivers `event` to its current subscribers, as the backend would.
  void fire(SystemEvent event) {
    std::vector<std::function<void()>> handlers;
    for (const auto& [token, entry] : active) {
      if (entry.first == event) handlers.push_back(entry.second);
    }
    delivering = event == SystemEvent::willSleep;
    for (const auto& handler : handlers) handler();
    delivering = false;
  }

  // Sleep holds taken and not yet released.
  int sleepHolds = 0;
  bool delivering = false;
  // What logind says of the session; absent: no logind.
  std::optional<bool> onConsole;
  bool locked = false;

  std::map<SystemEventsPort::Token, std::pair<SystemEvent, std::function<void()>>> active;
  // Every handler ever handed over, kept to play a late event after an unsubscribe.
  std::vector<std::pair<SystemEvent, std::function<void()>>> everSubscribed;
  SystemEventsPort::Token nextToken = 1;
};

class SimulatedPathMonitor {
 public:
  explicit SimulatedPathMonitor(MainLoop& loop) : loop_(loop) {}
  PathMonitorPort port() {
    return {[this](std::function<void(bool)> onUpdate) {
              handler = std::move(onUpdate);
              running = true;
              report(initiallySatisfied);
            },
            [this] {
              running = false;
              handler = nullptr;
            }};
  }
  void report(bool satisfied) {
    loop_.post([this, satisfied] {
      if (running && handler) handler(satisfied);
    });
  }
  bool initiallySatisfied = true;
  bool running = false;
  std::function<void(bool)> handler;

 private:
  MainLoop& loop_;
};

// A serial queue that runs its tasks as loop tasks, its timers on the loop's
// clock: the capture and encode queues of the simulated capture.
inline TaskQueue loopQueue(MainLoop& loop) {
  TaskQueue queue;
  queue.async = [&loop](TaskQueue::Task task) { loop.post(std::move(task)); };
  queue.schedule = [&loop](double delay, double interval, TaskQueue::Task task) {
    auto handle = std::make_shared<MainLoop::Handle>();
    if (interval > 0) {
      auto shared = std::make_shared<TaskQueue::Task>(std::move(task));
      *handle = loop.after(delay, [&loop, handle, shared, interval] {
        (*shared)();
        *handle = loop.every(interval, [shared] { (*shared)(); });
      });
    } else {
      *handle = loop.after(delay, std::move(task));
    }
    return TaskQueue::Cancel([handle] { handle->cancel(); });
  };
  return queue;
}

// The simulated capture: streams of the simulated screen, frames "encoded"
// on the loop as small JPEG-shaped byte strings of the picture's size, and a
// video encoder only when the test supplies one.
struct SimulatedCapture {
  explicit SimulatedCapture(MainLoop& loop) : loop(loop) {
    screen.displays = {
        {.id = 1,
         .name = "Built-in",
         .x = 0,
         .y = 0,
         .width = 1920,
         .height = 1080,
         .isMain = true},
        {.id = 2, .name = "HDMI", .x = 1920, .y = 0, .width = 2560, .height = 1440},
    };
  }
  CaptureOutput::Environment environment() {
    CaptureOutput::Environment env;
    env.captureQueue = loopQueue(loop);
    env.encodeQueue = loopQueue(loop);
    env.post = [this](std::function<void()> task) { loop.post(std::move(task)); };
    env.uptime = [this] { return loop.uptime(); };
    env.makeJpegEncoder = [this]() -> CaptureOutput::JpegEncode {
      return [this](const PixelBuffer& picture, double) -> std::optional<Bytes> {
        encodedSizes.push_back({picture.width, picture.height});
        std::vector<std::uint8_t> bytes(64, 0);
        bytes[0] = 0xFF;
        bytes[1] = 0xD8;
        return Bytes(std::move(bytes));
      };
    };
    env.makeVideoEncoder = makeVideoEncoder;
    return env;
  }
  // The newest stream the model made.
  SimulatedScreen::Stream* stream() {
    return screen.streams.empty() ? nullptr : screen.streams.back().get();
  }

  MainLoop& loop;
  SimulatedScreen screen{[this](std::function<void()> task) { loop.post(std::move(task)); }};
  std::vector<std::pair<int, int>> encodedSizes;
  std::function<std::shared_ptr<VideoEncoder>(std::int64_t, std::int64_t, std::int64_t)>
      makeVideoEncoder;
  // The geometry each display reports; absent entries read from the screen.
  std::map<std::uint32_t, std::optional<DisplayGeometry>> geometry;
};

struct SimulatedPlatform {
  explicit SimulatedPlatform(std::optional<std::string> storedSettings = std::nullopt)
      : settings(SettingsStore::simulated(std::move(storedSettings))) {
    loop.setWallClock(kWallStart);
    displayServer.displays = {
        {.id = 1, .bounds = {0, 0, 1920, 1080}, .uuid = "eDP-1", .brightness = 0.8f},
        {.id = 2, .bounds = {1920, 0, 2560, 1440}, .uuid = "HDMI-1"},
    };
    displayServer.mainDisplay = 1;
    interfaces = {
        {"eth0", true, false, InterfaceAddress::Family::ipv4, "192.168.1.20"},
        {"tailscale0", true, false, InterfaceAddress::Family::ipv4, "100.101.102.103"},
    };
  }

  // `otherSettings`: a store of the test's own in place of `settings`.
  Platform platform(SettingsStore* otherSettings = nullptr) {
    Platform p(loop, otherSettings ? *otherSettings : settings);
    p.secretItems = secrets.port();
    p.interfaces = {[this] { return std::optional(interfaces); }, [this] { return localHostName; },
                    [this] { return interfaceKinds; }};
    p.pathMonitor = pathMonitor.port();
    p.server = {[this] {
                  auto server = KivSecureServer::make(loop, bonjour.port(), log.port());
                  server->listenScope = TcpListener::Scope::loopback;
                  return server;
                },
                0};
    p.displays = {[this] {
                    std::vector<ListedDisplay> list;
                    for (const auto& d : displayServer.displays) {
                      list.push_back({d.id,
                                      displayNames.count(d.id) ? displayNames[d.id]
                                                               : "Display " + std::to_string(d.id),
                                      static_cast<std::int64_t>(d.bounds.width),
                                      static_cast<std::int64_t>(d.bounds.height)});
                    }
                    return list;
                  },
                  [this] { return displayServer.mainDisplay; }};
    p.virtualDisplays = displayServer.monitors();
    auto create = p.virtualDisplays.create;
    p.virtualDisplays.create = [this, create](int width, int height,
                                              std::function<void()> onRemoved) {
      subscriptionsAtVirtualDisplay = static_cast<int>(systemEvents.active.size());
      return create(width, height, std::move(onRemoved));
    };
    p.arrangement = displayServer.displayConfiguration();
    p.windows = displayServer.windows();
    p.displayHardware = displayServer.hardware();
    const LoopPoster poster = loop.poster();
    p.desktop.running = [] { return std::vector<RunningApplication>{}; };
    p.desktop.post = [poster](std::function<void()> fn) { poster.post(std::move(fn)); };
    p.systemEvents = systemEvents.port();
    p.host = {[this] { return computerName; },
              [this](std::function<void()> changed) { computerNameChanged = std::move(changed); },
              [this] { return doubleClickInterval; },
              [this] { return appVersion; },
              [this] { return appBuild; },
              [this] { return systemVersion; }};
    p.log = log.port();
    p.power = power.port();
    p.localIdleSeconds = [this] { return localIdleSeconds; };
    p.stream.screen = capture.screen.port();
    p.stream.captureEnvironment = [this] { return capture.environment(); };
    p.stream.displayGeometry = [this](std::uint32_t id) -> std::optional<DisplayGeometry> {
      if (auto found = capture.geometry.find(id); found != capture.geometry.end()) {
        return found->second;
      }
      for (const auto& d : capture.screen.displays) {
        if (d.id == id) {
          return DisplayGeometry{d.width, d.height, static_cast<std::int64_t>(d.width),
                                 static_cast<std::int64_t>(d.height)};
        }
      }
      return std::nullopt;
    };
    p.stream.cursor = cursor.port();
    p.stream.frontWindow = frontWindow.port();
    p.stream.suspend = [this](std::function<void(bool)> done) {
      ++suspendRequests;
      if (holdSuspendAnswers) {
        heldSuspendAnswers.push_back(std::move(done));
        return;
      }
      loop.post([done = std::move(done), accepted = suspendAccepted] { done(accepted); });
    };
    p.loginItem = {[this] { return loginItemRegistered; },
                   [this](bool on) -> std::optional<std::string> {
                     if (loginItemFailure) return loginItemFailure;
                     loginItemRegistered = on;
                     return std::nullopt;
                   }};
    return p;
  }

  MainLoop loop{MainLoop::Mode::virtualTime};
  SettingsStore settings;
  SimulatedSecretItems secrets{loop};
  SimulatedBonjour bonjour{loop};
  SimulatedDisplayServer displayServer;
  SimulatedSystemEvents systemEvents;
  SimulatedPathMonitor pathMonitor{loop};
  SimulatedLog log;
  std::vector<InterfaceAddress> interfaces;
  InterfaceKinds interfaceKinds;  // empty: names alone decide
  std::optional<std::string> localHostName = "desk";
  std::map<std::uint32_t, std::string> displayNames;
  std::optional<std::string> computerName = "Studio";
  // The model's handler for a later name (run it after changing `computerName`).
  std::function<void()> computerNameChanged;
  std::optional<double> doubleClickInterval;
  std::optional<std::string> appVersion = "0.1.0";
  std::optional<std::string> appBuild = "7";
  std::string systemVersion = "Debian GNU/Linux 12 (bookworm), Linux 6.1.0";
  int subscriptionsAtVirtualDisplay = -1;
  SimulatedPowerAssertions power{
      [this](std::function<void()> task) { loop.post(std::move(task)); }};
  bool loginItemRegistered = false;
  std::optional<std::string> loginItemFailure;
  std::optional<double> localIdleSeconds;
  SimulatedCapture capture{loop};
  SimulatedCursorSource cursor;
  SimulatedFrontWindow frontWindow;
  bool suspendAccepted = true;
  int suspendRequests = 0;
  // While set, suspend answers wait here for the test to give them.
  bool holdSuspendAnswers = false;
  std::vector<std::function<void(bool)>> heldSuspendAnswers;
};

// A phone on a simulated connection, past its `hello` (version 1 is filled
// in), as the listener hands it to the model.
// The messages written to `connection` since the last call, in order, pings
// left out; the written frames are taken.
inline std::vector<KivMessage> takeReceived(SimulatedConnection& connection) {
  std::vector<KivMessage> messages;
  for (const auto& frame : connection.written) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
    auto message = decodeWireBody(bytes.subspan(4));
    if (message.kind() != KivMessageKind::ping) messages.push_back(std::move(message));
  }
  connection.written.clear();
  return messages;
}

struct SimulatedPhone {
  std::shared_ptr<SecureChannel> channel;
  // Records what the phone was sent.
  std::shared_ptr<SimulatedConnection> connection;

  // The messages the phone received since the last call (pings left out).
  std::vector<KivMessage> received() { return takeReceived(*connection); }
};

inline SimulatedPhone simulatedPhone(MainLoop& loop, KivClientInfo hello,
                                     const std::string& host = "192.168.1.5") {
  auto connection = SimulatedConnection::make(loop);
  connection->metadata = TlsMetadata{kTlsVersion12, kTlsPskAes128GcmSha256, "kiv-v1"};
  connection->remote = SocketAddress::numeric(host, 50123);
  connection->autoCompleteSends = true;
  auto channel = SecureChannel::make(loop, connection->port(), SecureChannel::Role::server());
  channel->start();
  connection->report({NetConnectionState::Kind::ready, std::nullopt});
  loop.runUntilIdle();
  hello.version = 1;
  connection->feed(encodeWireMessage(KivMessage{KivMessage::Hello{hello}}));
  loop.runUntilIdle();
  return {channel, connection};
}

// A phone past its hello made `model`'s channel directly. Returns the
// connection, which records what the phone was sent.
inline std::shared_ptr<SimulatedConnection> connectSimulatedPhone(
    MainLoop& loop, CompanionModel& model, const std::string& name = "Test iPhone") {
  KivClientInfo hello;
  hello.name = name;
  auto phone = simulatedPhone(loop, hello);
  model.setChannel(phone.channel);
  return phone.connection;
}

// True when a TCP connection to `port` on loopback is refused: nothing listens.
inline bool refusedOnLoopback(std::uint16_t port) {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected = ::connect(probe, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const int error = errno;
  ::close(probe);
  return connected != 0 && error == ECONNREFUSED;
}

}  // namespace kiv::test
