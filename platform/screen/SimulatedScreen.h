#pragma once

// The simulated screen: displays the test sets, and capture streams whose
// operations the test completes, in any order, with success or an error.
// Streams deliver the pictures the test gives them on their capture queue.
//
// Modes: by default every operation completes on its own through `post` (as a
// real stream would, a moment later); with `manual` set, operations wait in
// `pendingShareable` and each stream's `pending` until the test completes them.
//
// Thread: the loop thread, except `Stream::deliver`, which only queues work on
// the stream's capture queue.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen/ScreenCapturePort.h"

namespace kiv {

class SimulatedScreen {
 public:
  enum class Operation { start, update, stop };

  struct Stream {
    ScreenDisplay display;
    ScreenStreamConfiguration configuration;
    TaskQueue captureQueue;
    ScreenStreamSink sink;
    bool running = false;
    int stopCalls = 0;
    int refreshCalls = 0;
    std::vector<ScreenStreamConfiguration> updates;
    struct Pending {
      Operation operation;
      std::optional<ScreenStreamConfiguration> configuration;
      ScreenCompletion completion;
    };
    std::deque<Pending> pending;

    // A complete picture (of the configured size unless `buffer` says otherwise).
    void deliver(std::shared_ptr<const PixelBuffer> buffer = nullptr);
    void deliverStatus(ScreenFrameStatus status);
    void stopByItself(ScreenStreamStop reason);
  };

  explicit SimulatedScreen(std::function<void(std::function<void()>)> post);

  ScreenCapturePort port();

  std::vector<ScreenDisplay> displays;
  // The display server's failure, for listing and for every new stream.
  std::optional<std::string> listError;
  std::optional<std::string> makeStreamError;
  bool manual = false;

  std::deque<std::function<void(ScreenDisplayList)>> pendingShareable;
  std::vector<std::shared_ptr<Stream>> streams;

  // Manual mode: answers the oldest display-list request with `displays`.
  void completeShareable();
  // Manual mode: completes the oldest pending operation of `stream`.
  void complete(Stream& stream, std::optional<std::string> error = std::nullopt);

 private:
  void apply(Stream& stream, Stream::Pending pending, std::optional<std::string> error);
  ScreenDisplayList currentList() const;

  std::function<void(std::function<void()>)> post_;
};

}  // namespace kiv
