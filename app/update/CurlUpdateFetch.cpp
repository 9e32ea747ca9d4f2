#include "app/update/CurlUpdateFetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>
#include <string_view>

namespace kiv {
namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool isJsonMediaType(const char* contentType) {
  if (!contentType) return false;
  std::string_view type = contentType;
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  constexpr std::string_view kJson = "application/json";
  return type.size() == kJson.size() &&
         std::equal(type.begin(), type.end(), kJson.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// A status line from the network, fit to show: up to its first line end,
// printable ASCII only (others become "?"), at most 120 characters.
std::string shownStatusLine(std::string_view line) {
  line = line.substr(0, line.find_first_of("\r\n"));
  constexpr std::size_t kLimit = 120;
  std::string shown;
  for (char c : line.substr(0, kLimit)) shown.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  if (line.size() > kLimit) shown += "...";
  return shown;
}

}  // namespace

struct CurlUpdateFetcher::Transfer {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};
  std::mutex wakeMutex;
  CURLM* multi = nullptr;  // guarded by wakeMutex for curl_multi_wakeup
  std::thread worker;

  // Worker-only state.
  UpdateEndpoint endpoint;
  CURL* easy = nullptr;
  std::string body;
  bool headersChecked = false;
  std::string failure;
  std::string firstStatusLine;  // the first response head's, whoever sent it

  void cancel() {
    cancelled.store(true);
    std::lock_guard lock(wakeMutex);
    if (multi) curl_multi_wakeup(multi);
  }

  // Runs when a header line arrives; judges the response when its headers end.
  // A proxy's CONNECT answer never arrives here (suppressed); an informational
  // block (1xx, such as 103 Early Hints) is passed over: the final response
  // follows it on the same connection.
  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (self->cancelled.load()) return 0;
    if (line != "\r\n" && line != "\n") return size * count;
    long status = 0;
    curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return size * count;
    char* effective = nullptr;
    curl_easy_getinfo(self->easy, CURLINFO_EFFECTIVE_URL, &effective);
    char* type = nullptr;
    curl_easy_getinfo(self->easy, CURLINFO_CONTENT_TYPE, &type);
    curl_off_t length = -1;
    curl_easy_getinfo(self->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (status != 200) {
      self->failure = "status " + std::to_string(status);
    } else if (!effective || self->endpoint.manifestURL != effective) {
      self->failure = "the response came from another address";
    } else if (!isJsonMediaType(type)) {
      self->failure = std::string("media type ") + (type ? type : "(none)");
    } else if (length > static_cast<curl_off_t>(kMaxManifestBytes)) {
      self->failure = "announced length " + std::to_string(length);
    } else {
      self->headersChecked = true;
      return size * count;
    }
    return 0;  // aborts the transfer
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (self->cancelled.load() || !self->headersChecked) return 0;
    if (self->body.size() + bytes > kMaxManifestBytes) {
      self->failure = "the body is longer than " + std::to_string(kMaxManifestBytes) + " bytes";
      return 0;
    }
    self->body.append(data, bytes);
    return bytes;
  }

  // Sees every header line received, a proxy's CONNECT answer included (which
  // `onHeader` never does); keeps the first status line.
  static int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::string_view line(data, size);
    if (type == CURLINFO_HEADER_IN && self->firstStatusLine.empty() && line.starts_with("HTTP/")) {
      self->firstStatusLine = shownStatusLine(line);
    }
    return 0;
  }

  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->cancelled.load() ? 1 : 0;
  }

  UpdateFetchResult run(const CurlFetchSettings& settings) {
    std::unique_ptr<CURL, EasyDeleter> easyOwner(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multiOwner(curl_multi_init());
    if (!easyOwner || !multiOwner) return UpdateFetchFailure{"libcurl could not start"};
    easy = easyOwner.get();
    std::unique_ptr<curl_slist, HeaderListDeleter> headers(
        curl_slist_append(nullptr, "Accept: application/json"));

    curl_easy_setopt(easy, CURLOPT_URL, endpoint.manifestURL.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.connectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.totalTimeout.count()));
    // Idle: less than one byte a second over the idle span ends the fetch.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(
        easy, CURLOPT_LOW_SPEED_TIME,
        static_cast<long>(std::max<long long>(1, settings.idleTimeout.count() / 1000)));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, nullptr);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    if (settings.caInfo) curl_easy_setopt(easy, CURLOPT_CAINFO, settings.caInfo->c_str());
    if (settings.proxy) curl_easy_setopt(easy, CURLOPT_PROXY, settings.proxy->c_str());
    // Through an HTTP proxy the tunnel's own "200 Connection established" is not
    // the server's answer: only the server's headers reach `onHeader`. The
    // proxy's answer is kept from the debug stream, for a tunnel it refuses.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &Transfer::onDebug);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    // A cancelled fetch does not wait for a host-name lookup under way (the
    // threaded resolver's thread is left to end by itself), so quitting during
    // a slow lookup is quick.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);

    {
      std::lock_guard lock(wakeMutex);
      multi = multiOwner.get();
    }
    curl_multi_add_handle(multi, easy);
    CURLcode code = CURLE_OK;
    bool done = false;
    while (!done && !cancelled.load()) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          code = message->data.result;
          done = true;
        }
      }
      if (!done) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(multi, easy);
    {
      std::lock_guard lock(wakeMutex);
      multi = nullptr;
    }
    if (cancelled.load()) return UpdateFetchFailure{"cancelled"};
    if (code != CURLE_OK) {
      if (failure.empty()) failure = curl_easy_strerror(code);
      // An HTTP proxy that answered its CONNECT with anything but 2xx opened no
      // tunnel (libcurl 7.88 also refuses a 1xx before the 200); its first
      // status line is its answer.
      long connectCode = 0;
      curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
      if (connectCode != 0 && (connectCode < 200 || connectCode > 299)) {
        std::string answer =
            firstStatusLine.empty() ? "status " + std::to_string(connectCode) : firstStatusLine;
        return UpdateFetchFailure{"the proxy answered " + answer + ": " + failure, answer};
      }
      return UpdateFetchFailure{failure};
    }
    if (!headersChecked) return UpdateFetchFailure{"no response"};
    try {
      return CompanionUpdateManifest::decoded(body, endpoint);
    } catch (const std::exception& error) {
      return UpdateFetchFailure{std::string("manifest: ") + error.what()};
    }
  }
};

CurlUpdateFetcher::CurlUpdateFetcher(std::function<void(std::function<void()>)> post,
                                     CurlFetchSettings settings)
    : post_(std::move(post)), settings_(std::move(settings)) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlUpdateFetcher::~CurlUpdateFetcher() {
  for (auto& transfer : transfers_) transfer->cancel();
  for (auto& transfer : transfers_) {
    if (transfer->worker.joinable()) transfer->worker.join();
  }
}

UpdateFetchPort CurlUpdateFetcher::port() {
  return {[this](const UpdateEndpoint& endpoint, std::function<void(UpdateFetchResult)> done) {
    return start(endpoint, std::move(done));
  }};
}

void CurlUpdateFetcher::joinFinished() {
  std::erase_if(transfers_, [](const std::shared_ptr<Transfer>& transfer) {
    if (!transfer->finished.load()) return false;
    if (transfer->worker.joinable()) transfer->worker.join();
    return true;
  });
}

UpdateFetchHandle CurlUpdateFetcher::start(const UpdateEndpoint& endpoint,
                                           std::function<void(UpdateFetchResult)> done) {
  joinFinished();
  auto transfer = std::make_shared<Transfer>();
  transfer->endpoint = endpoint;
  transfer->worker = std::thread([transfer = transfer.get(), settings = settings_, post = post_,
                                  done = std::move(done)]() mutable {
    UpdateFetchResult result = transfer->run(settings);
    const bool cancelled = transfer->cancelled.load();
    transfer->finished.store(true);
    if (!cancelled) {
      post([done = std::move(done), result = std::move(result)] { done(result); });
    }
  });
  transfers_.push_back(transfer);
  std::weak_ptr<Transfer> weak = transfer;
  return UpdateFetchHandle([weak] {
    if (auto transfer = weak.lock()) transfer->cancel();
  });
}

}  // namespace kiv
