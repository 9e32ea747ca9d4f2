#pragma once

// The port through which the update checker fetches its manifest.
//
// `start(endpoint, done)` begins one fetch of `endpoint.manifestURL` and returns
// its handle. `done` runs exactly once, on the main loop, with the decoded and
// validated manifest or with the failure — unless the handle was cancelled or
// destroyed first, in which case it may never run. A backend runs the network
// work off the loop; destroying the handle cancels the fetch and waits for its
// worker to wind down, so nothing the fetch captured outlives the handle.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app/update/CompanionUpdateManifest.h"

namespace kiv {

// Why a fetch brought no manifest: the network or server ("transport"), the
// response checks, or the manifest's decoding or rules. The checker treats all
// alike; the detail is for logs and tests.
struct UpdateFetchFailure {
  std::string detail;
  // An HTTP proxy's own answer when it did not open the tunnel to the update
  // host: the status line it sent (such as "HTTP/1.1 407 Proxy Authentication
  // Required"), printable ASCII only and cut short. The checker shows it to
  // the user; absent for every other failure.
  std::optional<std::string> proxyAnswer = std::nullopt;
};

using UpdateFetchResult = std::variant<CompanionUpdateManifest, UpdateFetchFailure>;

// Owns one running fetch: destroying it (or `cancel`) runs the backend's cancel
// operation once, which stops the fetch and waits for its worker.
class UpdateFetchHandle {
 public:
  UpdateFetchHandle() = default;
  explicit UpdateFetchHandle(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  UpdateFetchHandle(UpdateFetchHandle&& other) noexcept
      : cancel_(std::exchange(other.cancel_, {})) {}
  UpdateFetchHandle& operator=(UpdateFetchHandle&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, {});
    }
    return *this;
  }
  ~UpdateFetchHandle() { cancel(); }

  void cancel() {
    if (auto cancel = std::exchange(cancel_, {})) cancel();
  }

 private:
  std::function<void()> cancel_;
};

struct UpdateFetchPort {
  std::function<UpdateFetchHandle(const UpdateEndpoint& endpoint,
                                  std::function<void(UpdateFetchResult)> done)>
      start;
};

}  // namespace kiv
