// A phone for scripts/live, against the real program on the same machine: it
// reads the pairing key from the session's Secret Service (the program's own
// keyring item), connects over loopback TLS, pings every 15 ms and prints what
// it measured, one "name value" line each.
//
//   pivra_live_phone type FILE FIELD    types FILE's text after 2 s of pings into
//                                       a text field program (gtk_text_field.c)
//                                       it starts, until the field shows it all
//   pivra_live_phone pivra-only [CMD]   turns Pivra-only on, then off; runs the
//                                       shell command CMD half a second after each
//   pivra_live_phone stream SECONDS CMD streams the "Pivra Display", runs the
//                                       shell command CMD once frames come, and
//                                       counts frames for SECONDS after it
//
// Environment: PIVRA_LIVE_PORT (default 51535).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/loop/MainLoop.h"
#include "protocol/KivMessage.h"
#include "protocol/Uuid.h"
#include "tests/support/ToolkitTextField.h"
#include "transport/PairingSecretStore.h"
#include "transport/SecureChannel.h"

extern char** environ;

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ping delays in milliseconds, each with the moment it was sent.
class Pings {
 public:
  void sent(std::uint64_t value) { sent_[value] = Clock::now(); }
  void answered(std::uint64_t value) {
    const auto found = sent_.find(value);
    if (found == sent_.end()) return;
    delays_.push_back({found->second, secondsSince(found->second) * 1000});
    sent_.erase(found);
  }
  // Delays of the pings sent in [from, to]; unanswered ones count until now.
  std::vector<double> between(Clock::time_point from, Clock::time_point to) const {
    std::vector<double> out;
    for (const auto& [at, ms] : delays_)
      if (at >= from && at <= to) out.push_back(ms);
    for (const auto& [value, at] : sent_)
      if (at >= from && at <= to) out.push_back(secondsSince(at) * 1000);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::map<std::uint64_t, Clock::time_point> sent_;
  std::vector<std::pair<Clock::time_point, double>> delays_;
};

void printDelays(const std::string& name, const std::vector<double>& sorted) {
  if (sorted.empty()) {
    std::printf("%s pings 0\n", name.c_str());
    return;
  }
  const auto at = [&](double q) {
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
  };
  std::printf("%s pings %zu p50_ms %.1f p99_ms %.1f max_ms %.1f\n", name.c_str(), sorted.size(),
              at(0.5), at(0.99), sorted.back());
}

int runShell(const std::string& command) {
  pid_t pid = -1;
  std::string c = command;
  std::vector<char*> argv{const_cast<char*>("sh"), const_cast<char*>("-c"), c.data(), nullptr};
  if (posix_spawnp(&pid, "sh", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LivePhone {
 public:
  LivePhone(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

  int run() {
    const LoopPoster poster = loop_.poster();
    items_ = PairingSecretStore::systemKeychain(
        loop_, [poster](std::function<void()> fn) { poster.post(std::move(fn)); });
    findKey();
    giveUp_ = loop_.after(40, [this] { finish(2, "no answer within 40 s"); });
    loop_.run();
    if (watcher_.joinable()) watcher_.join();
    return status_;
  }

 private:
  // The program stores its key once it starts sharing: ask until it is there.
  void findKey() {
    items_.find(PairingSecretStore::itemKey(), [this](SecretLookup lookup) {
      if (lookup.status.kind != SecretStatus::Kind::ok || lookup.items.empty() ||
          lookup.items.front().data.size() != PairingSecretStore::secretLength) {
        retry_ = loop_.after(0.5, [this] { findKey(); });
        return;
      }
      connect(lookup.items.front().data);
    });
  }

  void connect(const std::vector<std::uint8_t>& key) {
    const char* port = std::getenv("PIVRA_LIVE_PORT");
    KivClientInfo hello;
    hello.name = "Live phone";
    hello.version = 1;
    channel_ = SecureChannel::connectTo(
        loop_, *SocketAddress::numeric("127.0.0.1", port ? std::atoi(port) : 51535),
        SecureChannel::makeClientParameters(key), hello);
    channel_->onMessage = [this](const KivMessage& m) { received(m); };
    channel_->onState = [this](const KivConnectionState& state) {
      if (state.kind == KivConnectionState::Kind::failed ||
          state.kind == KivConnectionState::Kind::disconnected) {
        if (connectAttempts_ < 40 && !started_) {
          ++connectAttempts_;
          retry_ = loop_.after(0.5, [this] { findKey(); });
          return;
        }
        finish(2, "connection ended: " + state.failureMessage);
      }
    };
    channel_->start();
  }

  void received(const KivMessage& m) {
    if (const auto* pong = m.get<KivMessage::Pong>()) {
      pings_.answered(pong->value);
    } else if (const auto* status = m.get<KivMessage::Status>()) {
      status_ = 0;
      last_ = status->status;
      if (!last_.message.empty() && last_.message != lastMessage_) {
        lastMessage_ = last_.message;
        std::printf("status_message %.1f %s\n", secondsSince(begin_), lastMessage_.c_str());
      }
      if (!started_) {
        started_ = true;
        giveUp_.cancel();  // it answered: the scenario runs as long as it takes
        begin_ = Clock::now();
        pinger_ = loop_.every(0.015, [this] {
          pings_.sent(++pingValue_);
          channel_->send(KivMessage{KivMessage::Ping{pingValue_}});
        });
        scenario();
      }
      // A copy: the callback may replace itself.
      if (auto onStatus = onStatus_) onStatus();
    } else if (const auto* result = m.get<KivMessage::TextResult>()) {
      if (auto onText = onText_) onText(result->result);
    } else if (m.is<KivMessage::Frame>() || m.is<KivMessage::VideoFrame>()) {
      frames_.push_back(Clock::now());
    }
  }

  void scenario() {
    const std::string& mode = arguments_.at(0);
    if (mode == "type") {
      std::ifstream in(arguments_.at(1));
      text_ = std::string(std::istreambuf_iterator<char>(in), {});
      while (!text_.empty() && text_.back() == '\n') text_.pop_back();
      const char* display = std::getenv("DISPLAY");
      field_ = std::make_unique<test::ToolkitTextField>(arguments_.at(2), display ? display : "",
                                                        kUserText);
      std::printf("field_focused %d\n", field_->focused() ? 1 : 0);
      begin_ = Clock::now();
      later_ = loop_.after(2, [this] { typeText(); });
    } else if (mode == "pivra-only") {
      later_ = loop_.after(2, [this] { switchPivraOnly(true); });
    } else if (mode == "stream") {
      later_ = loop_.after(1, [this] { stream(); });
    } else {
      finish(2, "unknown mode " + mode);
    }
  }

  // The text counts from the request until the field shows all of it (or 30 s
  // pass): the field is asked every 50 ms on a thread of its own, so that the
  // pings go on meanwhile.
  void typeText() {
    printDelays("before_text", pings_.between(begin_, Clock::now()));
    const auto start = Clock::now();
    onText_ = [](const KivTextResult& result) {
      std::printf("text_result forwarded %d message %s\n", result.forwarded ? 1 : 0,
                  result.message.c_str());
    };
    channel_->send(KivMessage{KivMessage::TextRequest{{Uuid::random(), text_, false}}});
    const LoopPoster poster = loop_.poster();
    const std::string expected = kUserText + text_;
    watcher_ = std::thread([this, poster, expected, start] {
      std::string last;
      while (secondsSince(start) < 30) {
        last = field_->text();
        if (last == expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      const auto end = Clock::now();
      poster.post([this, start, end, exact = last == expected, length = last.size()] {
        std::printf("text_seconds %.2f text_exact %d field_bytes %zu expected_bytes %zu\n",
                    std::chrono::duration<double>(end - start).count(), exact ? 1 : 0, length,
                    kUserText.size() + text_.size());
        printDelays("while_typing", pings_.between(start, end));
        finish(exact ? 0 : 1, {});
      });
    });
  }

  // The switch counts from the request until one second after the status says it is done.
  void switchPivraOnly(bool on) {
    if (!last_.pivraOnly) return finish(2, "Pivra-only is not available");
    const auto start = Clock::now();
    const std::string name = on ? "pivra_only_on" : "pivra_only_off";
    onStatus_ = [this, start, name, on] {
      if (last_.pivraOnly != on) return;
      onStatus_ = nullptr;
      std::printf("%s_status_seconds %.2f\n", name.c_str(), secondsSince(start));
      // A look at the windows half a second on (in the measured second: it is
      // the phone that waits for the command, not the program).
      if (arguments_.size() > 1) {
        look_ = loop_.after(0.5, [this, name] {
          std::printf("%s_windows ", name.c_str());
          std::fflush(stdout);
          runShell(arguments_.at(1));
        });
      }
      later_ = loop_.after(1, [this, start, name, on] {
        printDelays(name, pings_.between(start, Clock::now()));
        if (on)
          switchPivraOnly(false);
        else
          finish(0, {});
      });
    };
    channel_->send(KivMessage{KivMessage::SetPivraOnly{on}});
  }

  void stream() {
    if (!last_.displays) return finish(2, "no displays in the status");
    std::optional<std::uint32_t> pivra;
    for (const auto& d : *last_.displays)
      if (d.name == "Pivra Display") pivra = d.id;
    if (!pivra) return finish(2, "no Pivra Display");
    channel_->send(KivMessage{KivMessage::SelectDisplay{*pivra}});
    const double seconds = std::stod(arguments_.at(1));
    // Two seconds of frames, then the outside change.
    later_ = loop_.after(3, [this, seconds] {
      const std::size_t before = frames_.size();
      std::printf("frames_before_change %zu\n", before);
      const auto start = Clock::now();
      const int code = runShell(arguments_.at(2));
      const auto changed = Clock::now();
      std::printf("change_exit %d change_seconds %.2f\n", code, secondsSince(start));
      later_ = loop_.after(seconds, [this, before, changed, seconds] {
        std::size_t after = 0;
        std::optional<double> first;
        double gap = 0;
        auto previous = changed;
        for (std::size_t i = before; i < frames_.size(); ++i) {
          if (frames_[i] < changed) continue;
          ++after;
          const double s = std::chrono::duration<double>(frames_[i] - changed).count();
          if (!first) first = s;
          gap = std::max(gap, std::chrono::duration<double>(frames_[i] - previous).count());
          previous = frames_[i];
        }
        gap = std::max(gap, secondsSince(previous));
        std::printf(
            "frames_after_change %zu in_seconds %.0f first_after_s %.2f longest_gap_s %.2f\n",
            after, seconds, first.value_or(-1), gap);
        finish(after > 0 ? 0 : 1, {});
      });
    });
  }

  void finish(int status, const std::string& why) {
    if (finished_) return;
    finished_ = true;
    if (!why.empty()) std::printf("error %s\n", why.c_str());
    std::fflush(stdout);
    status_ = status;
    pinger_.cancel();
    if (channel_) channel_->close(KivConnectionState::disconnected());
    loop_.quit();
  }

  static inline const std::string kUserText = "User's own text ";

  std::vector<std::string> arguments_;
  std::unique_ptr<test::ToolkitTextField> field_;
  std::thread watcher_;
  MainLoop loop_;
  SecretItemPort items_;
  std::shared_ptr<SecureChannel> channel_;
  MainLoop::Handle giveUp_, retry_, pinger_, later_, look_;
  int connectAttempts_ = 0;
  bool started_ = false;
  bool finished_ = false;
  Clock::time_point begin_ = Clock::now();
  KivHostStatus last_;
  std::string lastMessage_;
  std::function<void()> onStatus_;
  std::function<void(const KivTextResult&)> onText_;
  std::uint64_t pingValue_ = 0;
  Pings pings_;
  std::vector<Clock::time_point> frames_;
  std::string text_;
  int status_ = 2;
};

}  // namespace
}  // namespace kiv

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pivra_live_phone type FILE | pivra-only | stream SECONDS CMD\n");
    return 2;
  }
  kiv::LivePhone phone(std::vector<std::string>(argv + 1, argv + argc));
  const int status = phone.run();
  std::fflush(stdout);
  return status;
}
