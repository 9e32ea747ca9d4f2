#pragma once

// A real toolkit's text field on a test's X server (the GTK 3 or Qt 6 program
// of tests/input/gtk_text_field.c and tests/support/qt_text_field.cpp), asked over
// its standard input and output what it received: the text as the toolkit
// itself translated the key events, with its own rules for Caps Lock and
// keymap changes. Ended by its process id.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace kiv::test {

class ToolkitTextField {
 public:
  // `program`: the field's program; `text`: what the field holds at first.
  ToolkitTextField(const std::string& program, const std::string& display,
                   const std::string& text) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("DISPLAY=") || entry.starts_with("GTK_IM_MODULE=") ||
          entry.starts_with("QT_IM_MODULE=") || entry.starts_with("XMODIFIERS="))
        continue;
      env.emplace_back(entry);
    }
    env.emplace_back("DISPLAY=" + display);
    env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    env.emplace_back("TSAN_OPTIONS=report_bugs=0");  // the toolkits' threads are not ours to judge
    env.emplace_back("GDK_BACKEND=x11");
    env.emplace_back("QT_QPA_PLATFORM=xcb");
    env.emplace_back("NO_AT_BRIDGE=1");
    env.emplace_back("QT_ACCESSIBILITY=0");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program;
    std::vector<char*> argv{path.data(), const_cast<char*>(text.c_str()), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~ToolkitTextField() {
    if (input_ >= 0) close(input_);
    if (output_ >= 0) close(output_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  ToolkitTextField(const ToolkitTextField&) = delete;
  ToolkitTextField& operator=(const ToolkitTextField&) = delete;

  bool started() const { return pid_ > 0; }
  // The field's process (for a test that stops it for a while).
  pid_t pid() const { return pid_; }

  // A command that has no answer ("release").
  bool tell(const std::string& command) {
    const std::string line = command + "\n";
    return write(input_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }

  // One command, and the line it answers; none after two seconds of silence.
  std::optional<std::string> ask(const std::string& command) {
    const std::string line = command + "\n";
    if (write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string answer = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return answer;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{output_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char chunk[4096];
      const ssize_t n = read(output_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Waits until the field has the keyboard focus of an active window.
  bool focused(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ask("focus?") == "yes") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string text() { return ask("print").value_or("(no answer)"); }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

}  // namespace kiv::test
