/*
 * Simulates the screen facility in memory. Stream operations pass through enqueue: in manual mode
 * they wait for complete, otherwise they are posted and succeed by themselves, and both paths end
 * in apply. Samples go the other way, from deliver through the capture queue to the sink. The
 * port's functions capture the simulation's bare address, so it must outlive their use.
 */
#include "platform/screen/SimulatedScreen.h"

namespace kiv {

void SimulatedScreen::Stream::deliver(std::shared_ptr<const PixelBuffer> buffer) {
  if (!buffer) buffer = PixelBuffer::make(configuration.width, configuration.height);
  // Copied into the queued work, so delivery does not depend on the stream still existing.
  auto onSample = sink.onSample;
  captureQueue.async([onSample, buffer] {
    onSample(ScreenSample{ScreenFrameStatus::complete, buffer});
  });
}

void SimulatedScreen::Stream::deliverStatus(ScreenFrameStatus status) {
  auto onSample = sink.onSample;
  captureQueue.async([onSample, status] { onSample(ScreenSample{status, nullptr}); });
}

void SimulatedScreen::Stream::stopByItself(ScreenStreamStop reason) {
  // Cleared before the callback, which runs directly on the calling thread and not on the capture
  // queue.
  running = false;
  auto onStopped = sink.onStopped;
  if (onStopped) onStopped(reason);
}

SimulatedScreen::SimulatedScreen(std::function<void(std::function<void()>)> post)
    : post_(std::move(post)) {}

ScreenDisplayList SimulatedScreen::currentList() const {
  if (listError) return {{}, listError};
  return {displays, std::nullopt};
}

ScreenCapturePort SimulatedScreen::port() {
  ScreenCapturePort port;
  port.listDisplays = [this] { return currentList(); };
  port.shareableDisplays = [this](std::function<void(ScreenDisplayList)> completion) {
    if (manual) {
      pendingShareable.push_back(std::move(completion));
      return;
    }
    // The list is captured now, so later changes to the displays do not alter this answer; in
    // manual mode it is read when completeShareable runs.
    post_([list = currentList(), completion] { completion(list); });
  };
  port.makeStream =
      [this](const ScreenDisplay& display, const ScreenStreamConfiguration& configuration,
             TaskQueue captureQueue,
             ScreenStreamSink sink) -> std::variant<std::shared_ptr<ScreenStream>, std::string> {
    if (makeStreamError) return *makeStreamError;
    auto stream = std::make_shared<Stream>();
    stream->display = display;
    stream->configuration = configuration;
    stream->captureQueue = std::move(captureQueue);
    stream->sink = std::move(sink);
    streams.push_back(stream);
    // The entry in streams owns the stream; the functions handed out refer to it weakly and do not
    // prolong its life.
    std::weak_ptr<Stream> weak = stream;
    auto enqueue = [this, weak](Stream::Pending pending) {
      auto stream = weak.lock();
      if (!stream) return;
      // Read when the operation is asked for, so entries already waiting stay there after manual
      // is switched off.
      if (manual) {
        stream->pending.push_back(std::move(pending));
        return;
      }
      post_([this, weak, pending]() mutable {
        if (auto stream = weak.lock()) apply(*stream, std::move(pending), std::nullopt);
      });
    };
    auto port = std::make_shared<ScreenStream>();
    port->start = [enqueue](ScreenCompletion done) {
      enqueue({Operation::start, std::nullopt, std::move(done)});
    };
    port->update = [enqueue](const ScreenStreamConfiguration& configuration,
                             ScreenCompletion done) {
      enqueue({Operation::update, configuration, std::move(done)});
    };
    port->stop = [enqueue, weak](ScreenCompletion done) {
      // Counted at the call, so a stop that is still pending already shows.
      if (auto stream = weak.lock()) ++stream->stopCalls;
      enqueue({Operation::stop, std::nullopt, std::move(done)});
    };
    port->refresh = [weak] {
      if (auto stream = weak.lock()) ++stream->refreshCalls;
    };
    return port;
  };
  return port;
}

void SimulatedScreen::completeShareable() {
  if (pendingShareable.empty()) return;
  // Removed before it runs, so a completion that asks again joins the end of the queue
  // undisturbed.
  auto completion = std::move(pendingShareable.front());
  pendingShareable.pop_front();
  completion(currentList());
}

// Finishes the oldest waiting operation, keeping the order of the requests. With an error, apply
// leaves the stream unchanged and only passes the error on.
void SimulatedScreen::complete(Stream& stream, std::optional<std::string> error) {
  if (stream.pending.empty()) return;
  auto pending = std::move(stream.pending.front());
  stream.pending.pop_front();
  apply(stream, std::move(pending), std::move(error));
}

void SimulatedScreen::apply(Stream& stream, Stream::Pending pending,
                            std::optional<std::string> error) {
  if (!error) {
    switch (pending.operation) {
      case Operation::start:
        stream.running = true;
        break;
      case Operation::update:
        // Only update entries carry a configuration, so it may be dereferenced in this case alone.
        stream.configuration = *pending.configuration;
        stream.updates.push_back(*pending.configuration);
        break;
      case Operation::stop:
        stream.running = false;
        break;
    }
  }
  // Comes last, so the completion already sees the stream's new state.
  if (pending.completion) pending.completion(error);
}

}  // namespace kiv
