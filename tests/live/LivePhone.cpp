// A phone for scripts/live, against the real program on the same machine: it
// reads the pairing key from the session's Secret Service (the program's own
// keyring item), connects over loopback TLS, pings every 15 ms and prints what
// it measured, one "name value" line each.
//
//   pivra_live_phone type FILE FIELD [LAYOUT SECONDS]
//                                       types FILE's text after 2 s of pings into
//                                       a text field program (gtk_text_field.c)
//                                       it starts, until the field shows it all;
//                                       with LAYOUT, `setxkbmap LAYOUT` runs
//                                       SECONDS into the text, and the verdict
//                                       says whether characters were only lost
//                                       or also typed wrong
//   pivra_live_phone own-window FILE FIELD SECONDS
//                                       types as "type" does; once a quarter of
//                                       the text is in the field, the keyboard
//                                       focus moves to the program's own window
//                                       for SECONDS, then back: pings while the
//                                       program's window has the focus, and the
//                                       key presses it received
//   pivra_live_phone pivra-only [CMD]   turns Pivra-only on, then off; runs the
//                                       shell command CMD half a second after each
//   pivra_live_phone stream SECONDS CMD streams the "Pivra Display", runs the
//                                       shell command CMD once frames come, and
//                                       counts frames for SECONDS after it
//   pivra_live_phone dictation CASE KIND RUNS FIELD [XTERM_FILE]
//                                       dictates RUNS times into the GtkEntry
//                                       ("entry") or GtkTextView ("view") of the
//                                       field program FIELD, or into a mousepad
//                                       document ("mousepad"; FIELD is then the
//                                       GTK field program, for the other
//                                       application of some cases), each run in
//                                       a field of its own holding the user's
//                                       text, read back through the
//                                       accessibility bus; prints each run and
//                                       "faults F of N" (below)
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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "LiveFocus.h"
#include "platform/a11y/AtspiAccessibility.h"
#include "platform/loop/MainLoop.h"
#include "platform/x11/windows/X11FocusedProcess.h"
#include "protocol/KivMessage.h"
#include "protocol/TextRules.h"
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

// A program holding a field for the dictation cases, on the accessibility bus
// (its bridge on, unlike ToolkitTextField's) and started with GDK_BACKEND=x11:
// either the GTK field program of tests/input/gtk_text_field.c, fed commands on
// its standard input, or mousepad with a document of its own. Ended by its
// process id, stopped with SIGSTOP as a hung application is.
class FieldProgram {
 public:
  // The GTK field program `program`, its entry holding `text`.
  static std::unique_ptr<FieldProgram> gtkField(const std::string& program,
                                                const std::string& text) {
    auto field = std::unique_ptr<FieldProgram>(new FieldProgram);
    field->start({program, text}, {}, true);
    return field;
  }

  // Mousepad (GTK 3, GtkSourceView) showing a document that holds `text`, the
  // caret at its end. It runs as a process of its own (no D-Bus name shared
  // with an earlier one), in a scratch home and XDG folders whose GSettings are
  // a key file that turns session restore and autosave off: no user setting
  // reaches it and it shows no dialog (on SIGTERM it quits without asking to
  // save, its document left as it was on disk).
  static std::unique_ptr<FieldProgram> mousepad(const std::string& text) {
    auto field = std::unique_ptr<FieldProgram>(new FieldProgram);
    std::string dir = (std::filesystem::temp_directory_path() / "pivra-mousepad.XXXXXX").string();
    if (!mkdtemp(dir.data())) return field;
    field->scratch_ = dir;
    const std::filesystem::path root(dir);
    for (const char* sub : {"home", "config/glib-2.0/settings", "data", "cache", "state"})
      std::filesystem::create_directories(root / sub);
    std::ofstream(root / "config/glib-2.0/settings/keyfile")
        << "[org/xfce/mousepad/preferences/file]\n"
           "session-restore='never'\n"
           "autosave-timer=uint32 0\n";
    const auto document = root / "document.txt";
    std::ofstream(document, std::ios::binary) << text;
    field->start(
        {"mousepad", "--disable-server", "--line=-1", "--column=-1", document.string()},
        {"HOME=" + (root / "home").string(), "XDG_CONFIG_HOME=" + (root / "config").string(),
         "XDG_DATA_HOME=" + (root / "data").string(), "XDG_CACHE_HOME=" + (root / "cache").string(),
         "XDG_STATE_HOME=" + (root / "state").string(), "GSETTINGS_BACKEND=keyfile"},
        false);
    return field;
  }

  ~FieldProgram() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      kill(pid_, SIGCONT);
      waitpid(pid_, nullptr, 0);
    }
    if (!scratch_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_, ignored);
    }
  }
  FieldProgram(const FieldProgram&) = delete;
  FieldProgram& operator=(const FieldProgram&) = delete;

  pid_t pid() const { return pid_; }
  void hang() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
  }
  void resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }
  // A command line for the GTK field program (mousepad reads none).
  void send(const std::string& line) {
    const std::string l = line + "\n";
    if (input_ < 0 || write(input_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
      std::printf("note field_command_failed %s\n", line.c_str());
  }

 private:
  FieldProgram() = default;

  // Starts `argv` (looked up in PATH) with this environment, its entries named
  // in `settings` replaced, and the toolkit's own choices cleared; standard
  // input is a pipe kept in `input_` when `commands`, else /dev/null.
  void start(std::vector<std::string> argv, const std::vector<std::string>& settings,
             bool commands) {
    int fds[2] = {-1, -1};
    if (commands && pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (commands)
      posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    else
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> own{"GDK_BACKEND=x11"};
    own.insert(own.end(), settings.begin(), settings.end());
    const auto name = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
    const auto replaced = [&](std::string_view entry) {
      return name(entry) == "NO_AT_BRIDGE=" || name(entry) == "GTK_IM_MODULE=" ||
             std::any_of(own.begin(), own.end(),
                         [&](const std::string& e) { return name(e) == name(entry); });
    };
    std::vector<std::string> env = own;
    for (char** e = environ; *e; ++e)
      if (!replaced(*e)) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (commands) {
      close(fds[0]);
      input_ = fds[1];
    }
  }

  pid_t pid_ = -1;
  int input_ = -1;
  std::string scratch_;
};

std::string inQuotes(const std::string& text) {
  return "\"" + text + "\"";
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
    } else if (const auto* dictation = m.get<KivMessage::DictationStatus>()) {
      {
        const std::lock_guard lock(statusMutex_);
        dictationStatuses_.push_back(dictation->status);
      }
      statusChanged_.notify_all();
    } else if (const auto* result = m.get<KivMessage::TextResult>()) {
      if (auto onText = onText_) onText(result->result);
    } else if (m.is<KivMessage::Frame>() || m.is<KivMessage::VideoFrame>()) {
      frames_.push_back(Clock::now());
    }
  }

  void scenario() {
    const std::string& mode = arguments_.at(0);
    if (mode == "type" || mode == "own-window") {
      if (mode == "own-window") awaySeconds_ = std::stod(arguments_.at(3));
      if (mode == "type" && arguments_.size() >= 5) {
        layout_ = arguments_.at(3);
        layoutSeconds_ = std::stod(arguments_.at(4));
      }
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
    } else if (mode == "dictation") {
      const char* display = std::getenv("DISPLAY");
      port_ = makeAtspiAccessibility(loop_.poster(), {}, 0.3,
                                     makeX11FocusedProcess(display ? display : ""));
      watcher_ = std::thread([this] { dictate(); });
    } else {
      finish(2, "unknown mode " + mode);
    }
  }

  // The text counts from the request until the field shows all of it (or 30 s
  // pass): the field is asked every 50 ms on a thread of its own, so that the
  // pings go on meanwhile. With a time away, that thread also moves the focus
  // to the program's window and back; the text then ends when the field shows
  // all of it or 5 s after the focus came back.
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
      std::optional<Clock::time_point> cameBack;
      std::optional<Clock::time_point> switched;
      while (secondsSince(start) < 30 && (!cameBack || secondsSince(*cameBack) < 5) &&
             (!switched || secondsSince(*switched) < 10)) {
        if (layout_ && !switched && secondsSince(start) >= layoutSeconds_) {
          const int code = runShell("setxkbmap " + *layout_);
          std::printf("layout_switched %s at %.2f s exit %d\n", layout_->c_str(),
                      secondsSince(start), code);
          switched = Clock::now();
        }
        last = field_->text();
        if (last == expected) break;
        if (awaySeconds_ && !cameBack &&
            codePoints(last) >= codePoints(kUserText) + codePoints(text_) / 4) {
          cameBack = goAway(poster, codePoints(last) - codePoints(kUserText));
          continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      const auto end = Clock::now();
      poster.post([this, start, end, exact = last == expected, length = last.size(),
                   judged = verdict(last, expected), shown = last] {
        std::printf("text_seconds %.2f text_exact %d field_bytes %zu expected_bytes %zu\n",
                    std::chrono::duration<double>(end - start).count(), exact ? 1 : 0, length,
                    kUserText.size() + text_.size());
        printDelays("while_typing", pings_.between(start, end));
        if (layout_) {
          std::printf("text_verdict %s\n", judged);
          if (std::string(judged) != "exact") std::printf("field_text %s\n", shown.c_str());
        }
        if (awaySeconds_) {
          // The text may stop when the program's window takes the focus.
          std::printf("field_chars %zu of %zu\n",
                      codePoints(field_->text()) - codePoints(kUserText), codePoints(text_));
          return finish(awayFailed_ ? 2 : 0, awayFailed_ ? "the focus did not move" : "");
        }
        finish(exact ? 0 : 1, {});
      });
    });
  }

  // "exact"; "lost" when the field holds the expected text with only
  // characters missing (in order); else "wrong".
  static const char* verdict(const std::string& shown, const std::string& expected) {
    if (shown == expected) return "exact";
    const auto scalars = [](const std::string& text) {
      std::vector<std::string> out;
      for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) out.emplace_back();
        if (!out.empty()) out.back() += text[i];
      }
      return out;
    };
    const auto have = scalars(shown);
    const auto want = scalars(expected);
    std::size_t j = 0;
    for (const auto& c : have) {
      while (j < want.size() && want[j] != c) ++j;
      if (j == want.size()) return "wrong";
      ++j;
    }
    return "lost";
  }

  static std::size_t codePoints(const std::string& text) {
    std::size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
  }

  // On the watcher's thread: the focus to the program's window for
  // `awaySeconds_`, then back. Returns when it is back (or could not move).
  Clock::time_point goAway(const LoopPoster& poster, std::size_t typedBefore) {
    const char* display = std::getenv("DISPLAY");
    LiveFocus focus(display ? display : "");
    const bool there = focus.toProgram(10);
    const auto arrived = Clock::now();
    if (there) std::this_thread::sleep_for(std::chrono::duration<double>(*awaySeconds_));
    const auto leaving = Clock::now();
    const bool back = there && focus.back(10);
    const auto left = Clock::now();
    const int presses = focus.programKeyPresses();
    if (!there || !back) std::fprintf(stderr, "own_window_failure %s\n", focus.failure().c_str());
    poster.post([this, there, back, arrived, leaving, left, presses, typedBefore] {
      std::printf("own_window_focused %d back %d field_chars_before %zu seconds %.2f\n",
                  there ? 1 : 0, back ? 1 : 0, typedBefore,
                  std::chrono::duration<double>(left - arrived).count());
      std::printf("own_window_key_presses %d\n", presses);
      printDelays("own_window", pings_.between(arrived, leaving));
      if (!there || !back) awayFailed_ = true;
    });
    return left;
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

  // ---- Dictation, driven from a thread of its own so that the pings go on;
  // everything that touches the channel or the port runs on the loop.
  //
  // Cases (each run starts with the user's text in a new field that has the focus):
  //   final     begin, update 1 "see you"; once the field shows it, the final
  //             update 2 "see you tomorrow" and `end` back to back: is the
  //             field "hello, see you tomorrow"?
  //   edit      begin, update 1 "hello world"; once the field shows it, the user
  //             types X (xdotool, XTest), then updates 2 and 3: is X still where
  //             the user typed it, nothing typed over it?
  //   elsewhere another application on the bus stopped (SIGSTOP); after update 1
  //             the focus moves to an xterm (not on the bus, its input written to
  //             XTERM_FILE by cat); updates 2 to 4 and `end`: did the xterm
  //             receive anything? Counted with a key typed into it afterwards,
  //             which must arrive. `end` waits for the answer to update 4.
  //   slow      another application on the bus stopped, registered ahead of the
  //             field's; field "hello,"; begin, final "word", and `end` once
  //             that is answered: is the field "hello, word" (not "hello,word")?
  //   slow-burst the same, with begin, final "word" and `end` back to back
  //   slow-own  the field's own application stopped while the begin reads it,
  //             resumed once the begin is answered; the same words
  //   plain     the same words with no application stopped (the control)
  //   paragraph 40 revisions, one every 0.2 s, then `end`: exact, and the pings
  //             from the first revision to the answer of the end
  // Each case ends with the pings through all its runs.
  void dictate() {
    const std::string dictationCase = arguments_.at(1);
    const std::string kind = arguments_.at(2);
    const int runs = std::stoi(arguments_.at(3));
    int faults = 0;
    const auto start = Clock::now();
    for (int run = 1; run <= runs; ++run) {
      std::string verdict;
      const bool fault = dictationRun(dictationCase, kind, verdict);
      if (fault) ++faults;
      std::printf("run %s %s %d %s %s\n", dictationCase.c_str(), kind.c_str(), run,
                  fault ? "FAULT" : "ok", verdict.c_str());
      std::fflush(stdout);
    }
    std::printf("dictation_%s_%s faults %d of %d\n", dictationCase.c_str(), kind.c_str(), faults,
                runs);
    // The pings through all the runs: fields opening and closing, reads, typing.
    const std::string name = "dictation_" + dictationCase + "_" + kind;
    onLoop([this, name, start] { printDelays(name, pings_.between(start, Clock::now())); });
    poster().post([this] { finish(0, {}); });
  }

  LoopPoster poster() { return loop_.poster(); }

  // Runs `fn` on the loop and waits for it.
  template <typename Fn>
  auto onLoop(Fn fn) -> decltype(fn()) {
    using T = decltype(fn());
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    poster().post([promise, fn = std::move(fn)]() mutable {
      if constexpr (std::is_void_v<T>) {
        fn();
        promise->set_value();
      } else {
        promise->set_value(fn());
      }
    });
    // The loop ends only after this thread is done, unless the connection
    // ended: then nothing more can be measured.
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      std::printf("error the phone's loop stopped answering\n");
      std::fflush(stdout);
      std::_Exit(2);
    }
    return future.get();
  }

  void sendAll(std::vector<KivDictationCommand> commands) {
    onLoop([this, commands = std::move(commands)] {
      for (const auto& c : commands)
        channel_->send(KivMessage{KivMessage::Input{KivInput{KivInput::Dictation{c}}}});
    });
  }

  static KivDictationCommand beginCommand(const Uuid& id) {
    return {KivDictationCommand::Begin{id}};
  }
  static KivDictationCommand endCommand(const Uuid& id) { return {KivDictationCommand::End{id}}; }
  static KivDictationCommand update(const Uuid& id, std::int64_t revision, const std::string& text,
                                    bool isFinal) {
    return {KivDictationCommand::Update{
        KivDictationUpdate{id, revision, text, isFinal ? text : std::string(), isFinal}}};
  }

  // One read of the focus through the accessibility bus (bounded by the port).
  FocusReading read() {
    auto promise = std::make_shared<std::promise<FocusReading>>();
    auto future = promise->get_future();
    poster().post([this, promise] {
      port_.focusedElement({}, [promise](FocusReading r) { promise->set_value(std::move(r)); });
    });
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      return FocusReading{FocusReading::Outcome::unreadable, {}, {}};
    return future.get();
  }

  static std::string textOf(const FocusReading& r) {
    if (r.outcome == FocusReading::Outcome::unreadable) return "(unreadable)";
    if (!r.element || !r.element->text) return "(none)";
    return *r.element->text;
  }

  // Reads until `wanted` holds or `guard` seconds pass (the field sends no
  // notice of its own); returns the reading that held, else the last one.
  FocusReading readUntil(const std::function<bool(const FocusReading&)>& wanted, double guard) {
    const auto start = Clock::now();
    FocusReading r;
    while (secondsSince(start) < guard) {
      r = read();
      if (wanted(r)) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return r;
  }
  std::string readText(const std::string& text, double guard) {
    return textOf(readUntil([&](const FocusReading& r) { return textOf(r) == text; }, guard));
  }

  // The statuses of session `id` once one of them satisfies `wanted`, or after `guard` seconds.
  std::optional<KivDictationStatus> waitStatus(
      const Uuid& id, const std::function<bool(const KivDictationStatus&)>& wanted, double guard) {
    std::unique_lock lock(statusMutex_);
    std::optional<KivDictationStatus> found;
    statusChanged_.wait_for(lock, std::chrono::duration<double>(guard), [&] {
      for (const auto& s : dictationStatuses_)
        if (s.sessionID == id && wanted(s)) {
          found = s;
          return true;
        }
      return false;
    });
    return found;
  }
  std::optional<KivDictationStatus> waitEnd(const Uuid& id, double guard = 60) {
    return waitStatus(
        id,
        [](const KivDictationStatus& s) { return s.phase != KivDictationStatus::Phase::active; },
        guard);
  }
  // Sends `end` once the program has answered revision `revision` (or stopped
  // the session), so that a lost last update cannot hide what these cases
  // count; returns the status that ends the session.
  std::optional<KivDictationStatus> endAfter(const Uuid& id, std::int64_t revision) {
    const auto answered = waitStatus(
        id,
        [revision](const KivDictationStatus& s) {
          return s.revision >= revision || s.phase != KivDictationStatus::Phase::active;
        },
        60);
    if (answered && answered->phase != KivDictationStatus::Phase::active) return answered;
    sendAll({endCommand(id)});
    return waitEnd(id);
  }

  static std::string describe(const std::optional<KivDictationStatus>& s) {
    if (!s) return "status=(none)";
    const char* phase = s->phase == KivDictationStatus::Phase::active  ? "active"
                        : s->phase == KivDictationStatus::Phase::ended ? "ended"
                                                                       : "failed";
    return std::string("status=") + phase + " revision=" + std::to_string(s->revision) +
           " message=" + inQuotes(s->message);
  }

  // A field holding `text` focused in the active window, the caret at the
  // text's end, as read through the bus; none when it never shows so. `kind`
  // names the field: the GtkEntry ("entry") or GtkTextView ("view") of the field
  // program FIELD, or a mousepad document ("mousepad").
  std::unique_ptr<FieldProgram> openField(const std::string& text, const std::string& kind) {
    auto field = kind == "mousepad" ? FieldProgram::mousepad(text)
                                    : FieldProgram::gtkField(arguments_.at(4), text);
    const pid_t pid = field->pid();
    if (pid <= 0) {
      std::printf("note field_not_started %s\n", kind.c_str());
      return nullptr;
    }
    const auto inField = [pid](const FocusReading& r) {
      return r.outcome == FocusReading::Outcome::focused && r.windowProcess == pid;
    };
    const FocusReading entry =
        readUntil([&](const FocusReading& r) { return inField(r) && textOf(r) == text; }, 60);
    if (!inField(entry) || textOf(entry) != text) {
      std::printf("note field_not_ready %s\n", textOf(entry).c_str());
      return nullptr;
    }
    // The window manager activates the window in its own time, and GTK selects
    // an entry's text when it focuses it then: the text is set again, with the
    // caret at its end, once the window is the active one.
    const std::string active =
        "[ \"$(xdotool getactivewindow getwindowpid 2>/dev/null)\" = " + std::to_string(pid) + " ]";
    const auto start = Clock::now();
    bool isActive = false;
    while (!(isActive = runShell(active) == 0) && secondsSince(start) < 60)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!isActive) {
      std::printf("note field_not_active %s\n", kind.c_str());
      return nullptr;
    }
    const std::size_t units = utf16Length(text);
    const auto caretAtEnd = [&](const FocusReading& r) {
      return inField(r) && textOf(r) == text && r.element->selection &&
             r.element->selection->location == units && r.element->selection->length == 0;
    };
    if (kind == "mousepad") {
      // Mousepad opened the document with the caret at its end and focuses its
      // view itself; the reading confirms both.
      const FocusReading ready = readUntil(caretAtEnd, 60);
      if (!caretAtEnd(ready)) {
        std::printf("note field_not_ready %s %s\n", kind.c_str(), textOf(ready).c_str());
        return nullptr;
      }
      return field;
    }
    // The program focuses its entry once more from a 100 ms timer that it
    // attaches before its main loop runs (so before it answers any read) and
    // ahead of its input watch: a line written 100 ms after that first answer
    // is handled after that timer, and the focus it asks for stays.
    const auto timerDue = start + std::chrono::milliseconds(150);
    std::this_thread::sleep_until(timerDue);
    field->send(kind == "view" ? "view" : "entry");
    field->send("set " + text);
    const FocusReading ready = readUntil(
        [&](const FocusReading& r) {
          return caretAtEnd(r) && (kind == "view") == (r.element->id != entry.element->id);
        },
        60);
    if (!inField(ready) || textOf(ready) != text) {
      std::printf("note field_not_ready %s %s\n", kind.c_str(), textOf(ready).c_str());
      return nullptr;
    }
    return field;
  }

  // One run; true when it shows the fault. `verdict` says what was seen.
  bool dictationRun(const std::string& c, const std::string& kind, std::string& verdict) {
    const Uuid id = Uuid::random();
    if (c == "final") {
      auto field = openField("hello, ", kind);
      if (!field) return verdict = "field not ready", true;
      sendAll({beginCommand(id), update(id, 1, "see you", false)});
      const std::string first = readText("hello, see you", 60);
      if (first != "hello, see you") {
        verdict = "update 1 not shown: " + inQuotes(first) + " " + describe(waitEnd(id, 1));
        return true;
      }
      sendAll({update(id, 2, "see you tomorrow", true), endCommand(id)});
      const auto end = waitEnd(id);
      const std::string text = readText("hello, see you tomorrow", 10);
      verdict = "field=" + inQuotes(text) + " " + describe(end);
      return text != "hello, see you tomorrow";
    }
    if (c == "edit") {
      auto field = openField("hello, ", kind);
      if (!field) return verdict = "field not ready", true;
      sendAll({beginCommand(id), update(id, 1, "hello world", false)});
      const std::string first = readText("hello, hello world", 60);
      if (first != "hello, hello world") {
        verdict = "update 1 not shown: " + inQuotes(first);
        return true;
      }
      runShell("xdotool type --delay 0 X");
      const std::string user = readText("hello, hello worldX", 10);
      if (user != "hello, hello worldX") {
        verdict = "the user's X not shown: " + inQuotes(user);
        return true;
      }
      sendAll({update(id, 2, "hello word", false), update(id, 3, "hello word again", false)});
      const auto status = endAfter(id, 3);
      const std::string text = readText("hello, hello worldX", 5);
      verdict = "field=" + inQuotes(text) + " " + describe(status);
      return text != "hello, hello worldX";
    }
    if (c == "elsewhere") {
      auto other = openField("unrelated", "entry");
      auto field = openField("hello, ", kind);
      if (!other || !field) return verdict = "field not ready", true;
      const std::string xterm = arguments_.at(5);
      const auto before = fileText(xterm).size();
      other->hang();
      sendAll({beginCommand(id), update(id, 1, "one", false)});
      const std::string first = readText("hello, one", 60);
      if (first != "hello, one") {
        other->resume();
        verdict = "update 1 not shown: " + inQuotes(first);
        return true;
      }
      if (runShell("xdotool search --name '^pivra-xterm$' windowactivate --sync") != 0) {
        other->resume();
        verdict = "xterm not activated";
        return true;
      }
      sendAll({update(id, 2, "one two", false), update(id, 3, "one two three", false),
               update(id, 4, "one two three four", true)});
      const auto end = endAfter(id, 4);
      // A key of the user's own, typed after the end was answered: once the
      // xterm has it, whatever dictation typed there has arrived before it.
      runShell("xdotool type --delay 0 Z");
      std::string received;
      const auto start = Clock::now();
      while (secondsSince(start) < 10) {
        received = fileText(xterm).substr(before);
        if (received.find('Z') != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      other->resume();
      const auto z = received.find('Z');
      if (z == std::string::npos) {
        verdict = "the xterm never showed the user's key: " + inQuotes(received);
        return true;
      }
      received.resize(z);
      verdict = "xterm_received=" + inQuotes(received) + " " + describe(end);
      return !received.empty();
    }
    if (c == "slow" || c == "slow-burst" || c == "slow-own" || c == "plain") {
      std::unique_ptr<FieldProgram> other;
      if (c == "slow" || c == "slow-burst") {
        other = openField("unrelated", "entry");
        if (!other) return verdict = "field not ready", true;
      }
      auto field = openField("hello,", kind);
      if (!field) return verdict = "field not ready", true;
      std::optional<KivDictationStatus> end;
      if (c == "plain") {
        sendAll({beginCommand(id), update(id, 1, "word", true)});
        end = endAfter(id, 1);
      } else if (other && c == "slow-burst") {
        other->hang();
        sendAll({beginCommand(id), update(id, 1, "word", true), endCommand(id)});
        end = waitEnd(id);
      } else if (other) {
        other->hang();
        sendAll({beginCommand(id), update(id, 1, "word", true)});
        end = endAfter(id, 1);
        other->resume();
      } else {
        field->hang();
        sendAll({beginCommand(id)});
        const auto begun = waitStatus(
            id, [](const KivDictationStatus&) { return true; }, 60);
        field->resume();
        if (!begun) {
          verdict = "the begin was never answered";
          return true;
        }
        sendAll({update(id, 1, "word", true)});
        end = endAfter(id, 1);
      }
      const std::string text = readText("hello, word", 10);
      verdict = "field=" + inQuotes(text) + " " + describe(end);
      return text != "hello, word";
    }
    if (c == "paragraph") {
      auto field = openField("hello, ", kind);
      if (!field) return verdict = "field not ready", true;
      std::vector<std::string> words;
      for (int i = 0; i < 40; ++i) words.push_back("word" + std::to_string(i + 1));
      const auto start = Clock::now();
      sendAll({beginCommand(id)});
      std::string text;
      for (int r = 1; r <= 40; ++r) {
        text += (r > 1 ? " " : "") + words[r - 1];
        // The phone's own pace: a revision every 0.2 s, as speech comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::vector<KivDictationCommand> commands{update(id, r, text, r == 40)};
        if (r == 40) commands.push_back(endCommand(id));
        sendAll(commands);
      }
      const auto end = waitEnd(id);
      const auto stop = Clock::now();
      const std::string shown = readText("hello, " + text, 10);
      onLoop([this, start, stop] { printDelays("paragraph", pings_.between(start, stop)); });
      verdict = std::string("exact=") + (shown == "hello, " + text ? "1" : "0") +
                " field=" + inQuotes(shown) +
                " seconds=" + std::to_string(std::chrono::duration<double>(stop - start).count()) +
                " " + describe(end);
      return shown != "hello, " + text;
    }
    verdict = "no case named " + c;
    return true;
  }

  static std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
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
  // Seconds the focus spends in the program's own window midway ("own-window").
  std::optional<double> awaySeconds_;
  // The layout `setxkbmap` loads `layoutSeconds_` into the text ("type").
  std::optional<std::string> layout_;
  double layoutSeconds_ = 0;
  std::unique_ptr<test::ToolkitTextField> field_;
  std::thread watcher_;
  MainLoop loop_;
  // Destroyed before the loop: its thread posts to it.
  AccessibilityPort port_;
  SecretItemPort items_;
  std::shared_ptr<SecureChannel> channel_;
  MainLoop::Handle giveUp_, retry_, pinger_, later_, look_;
  int connectAttempts_ = 0;
  bool started_ = false;
  bool awayFailed_ = false;
  bool finished_ = false;
  Clock::time_point begin_ = Clock::now();
  KivHostStatus last_;
  std::string lastMessage_;
  std::function<void()> onStatus_;
  std::function<void(const KivTextResult&)> onText_;
  std::uint64_t pingValue_ = 0;
  Pings pings_;
  std::vector<Clock::time_point> frames_;
  std::mutex statusMutex_;
  std::condition_variable statusChanged_;
  std::vector<KivDictationStatus> dictationStatuses_;  // guarded by statusMutex_
  std::string text_;
  int status_ = 2;
};

}  // namespace
}  // namespace kiv

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: pivra_live_phone type FILE FIELD [LAYOUT SECONDS] | own-window FILE FIELD "
                 "SECONDS | "
                 "pivra-only [CMD] | stream SECONDS CMD | "
                 "dictation CASE KIND RUNS FIELD [XTERM_FILE]\n");
    return 2;
  }
  kiv::LivePhone phone(std::vector<std::string>(argv + 1, argv + argc));
  const int status = phone.run();
  std::fflush(stdout);
  return status;
}
