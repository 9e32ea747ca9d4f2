#pragma once

// An openbox window manager on a display of the test's own, started with
// `openbox --sm-disable` and stopped by its process id. `waitUntilManaging`
// maps a probe window until openbox lists it in _NET_CLIENT_LIST (a window
// mapped while it is still starting can be missed). Include after GoogleTest.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kiv::test {

class Openbox {
 public:
  explicit Openbox(const std::string& display) {
    pid_ = fork();
    if (pid_ == 0) {
      setenv("DISPLAY", display.c_str(), 1);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Openbox() { stop(); }
  Openbox(const Openbox&) = delete;
  Openbox& operator=(const Openbox&) = delete;

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      kill(pid_, SIGCONT);  // a paused one ends too
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // Stops the window manager (SIGSTOP), as a hung one: requests to it wait
  // unanswered until it goes on (SIGCONT).
  void pause(bool paused) {
    if (pid_ > 0) kill(pid_, paused ? SIGSTOP : SIGCONT);
  }

  static bool managed(Display* client, Window window) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(client, DefaultRootWindow(client),
                           XInternAtom(client, "_NET_CLIENT_LIST", False), 0, 4096, False,
                           XA_WINDOW, &actual, &format, &count, &left, &data) == Success &&
        data && format == 32) {
      auto* items = reinterpret_cast<unsigned long*>(data);
      found = std::find(items, items + count, window) != items + count;
    }
    if (data) XFree(data);
    return found;
  }

  // True once openbox manages windows (within about ten seconds).
  bool waitUntilManaging(Display* client) {
    Window probe = XCreateSimpleWindow(client, DefaultRootWindow(client), 0, 0, 10, 10, 0, 0, 0);
    bool ready = false;
    for (int attempt = 0; attempt < 40 && !ready; ++attempt) {
      XUnmapWindow(client, probe);
      XMapWindow(client, probe);
      XSync(client, False);
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
      while (!(ready = managed(client, probe)) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    XDestroyWindow(client, probe);
    XSync(client, False);
    return ready;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace kiv::test
