#pragma once

// The manifest fetch over HTTPS with libcurl, one worker thread per fetch.
//
//   worker:  connect, TLS, GET ──headers end──> status, address, type, length
//            checked before any body byte ──body──> at most 65,536 bytes kept
//            ──end──> decoded and validated ──post──> `done` on the loop
//
// Only https is spoken and no redirect is followed (a redirect is the response
// itself, so it fails the status check); the peer is verified; connect and idle
// time-outs of 12 s and 20 s in all; no cookies, netrc or cache. Cancelling a
// fetch sets a flag that the transfer's callbacks read and wakes its worker at
// once, which then closes the connection; `done` never runs for it.
//
// An HTTP proxy that does not open the tunnel (a 407, a 403, or a 1xx before its
// 200, which libcurl 7.88 refuses) fails the fetch with its status line as the
// failure's `proxyAnswer`.
//
// Threads: `port().start` and the handles run on the loop thread; the fetcher
// must outlive every handle it gave out. Destroying the fetcher cancels every
// fetch still running and joins their workers, which wait for nothing: a
// host-name lookup under way is left to its resolver thread, which ends by
// itself.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/update/UpdateFetch.h"

namespace kiv {

struct CurlFetchSettings {
  std::chrono::milliseconds connectTimeout{12'000};
  std::chrono::milliseconds idleTimeout{12'000};  // no byte for this long ends the fetch
  std::chrono::milliseconds totalTimeout{20'000};
  std::optional<std::string> caInfo;  // a CA bundle in place of the system's (tests)
  std::optional<std::string> proxy;   // "" for none; absent: the environment's
};

class CurlUpdateFetcher {
 public:
  // `post` hands work to the loop thread from any thread and drops it quietly
  // once the loop is gone.
  CurlUpdateFetcher(std::function<void(std::function<void()>)> post,
                    CurlFetchSettings settings = {});
  ~CurlUpdateFetcher();
  CurlUpdateFetcher(const CurlUpdateFetcher&) = delete;
  CurlUpdateFetcher& operator=(const CurlUpdateFetcher&) = delete;

  UpdateFetchPort port();

 private:
  struct Transfer;
  UpdateFetchHandle start(const UpdateEndpoint& endpoint,
                          std::function<void(UpdateFetchResult)> done);
  void joinFinished();

  std::function<void(std::function<void()>)> post_;
  CurlFetchSettings settings_;
  std::vector<std::shared_ptr<Transfer>> transfers_;
};

}  // namespace kiv
