/*
 * These tests run the real libcurl fetcher against a local HTTPS server whose handler writes raw
 * bytes, so each case decides exactly what arrives. A fetch reports by posting to the fixture's
 * `MainLoop`, so nothing is delivered until a test runs that loop. Beside the result, the tests
 * look at what the server and the proxy received, which shows whether a refusal came before or
 * after a request went out. Slow name lookups are produced by the `getaddrinfo` defined at the
 * end, which meets its test through the one shared `SlowLookup`.
 */
#include "app/update/CurlUpdateFetch.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "app/update/CompanionUpdateController.h"
#include "tests/app/ConnectProxy.h"
#include "tests/app/HttpsResponder.h"

namespace kiv {
namespace {

using test::HttpsResponder;
using namespace std::chrono_literals;

// A manifest the fetcher accepts. With `padTo`, spaces go in right after the opening brace, where
// JSON allows them, so the text stays valid and is exactly `padTo` bytes long; a `padTo` below the
// natural length changes nothing.
std::string manifestBody(std::size_t padTo = 0) {
  std::string body =
      R"({"schemaVersion":1,"bundleIdentifier":"dev.tarnwick.kiv.companion","version":"1.2",)"
      R"("build":41,"minimumSystemVersion":"26.1",)"
      R"("downloadURL":"https://updates.example.test/downloads/Kiv-Companion-1.2-41.zip",)"
      R"("releaseNotes":"Fixes."})";
  if (padTo > body.size()) body.insert(1, padTo - body.size(), ' ');
  return body;
}

// Without a length, the end of the body is marked only by the connection closing, so the client
// can't know the size beforehand.
std::string response(const std::string& status, const std::string& headers, const std::string& body,
                     bool withLength = true) {
  std::string text = "HTTP/1.1 " + status + "\r\n" + headers;
  if (withLength) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "Connection: close\r\n\r\n" + body;
}

// Each test gets a new certificate and loop. The certificate signs itself, so a fetch can succeed
// only when `settings` names it as the authority.
struct FetchFixture : ::testing::Test {
  test::SelfSignedCertificate certificate;
  MainLoop loop;

  // The limits are short so that stalls end quickly, and the idle limit is below the total one so
  // that each can be reached on its own. With `trusted` false, `caInfo` keeps its default and the
  // server's certificate is unknown to the client.
  CurlFetchSettings settings(bool trusted = true) {
    CurlFetchSettings s;
    s.connectTimeout = 1000ms;
    s.idleTimeout = 1000ms;
    s.totalTimeout = 2000ms;
    if (trusted) s.caInfo = certificate.certificate.string();
    s.proxy = "";
    return s;
  }
  // The first name is the host of the `downloadURL` in `manifestBody`; the manifest itself comes
  // from the local server.
  UpdateEndpoint endpoint(const HttpsResponder& server) {
    return {server.url(), {"updates.example.test", "old.example.test"}};
  }
  // Runs one fetch to its end; nullopt when it never reported.
  std::optional<UpdateFetchResult> fetch(const UpdateEndpoint& where, bool trusted = true,
                                         std::string proxy = "") {
    CurlFetchSettings s = settings(trusted);
    s.proxy = std::move(proxy);
    CurlUpdateFetcher fetcher([this](std::function<void()> fn) { loop.post(std::move(fn)); }, s);
    std::optional<UpdateFetchResult> result;
    // The callback is run by the loop below, so `result` needs no lock. `handle` is kept until the
    // wait is over.
    auto handle = fetcher.port().start(where, [&](UpdateFetchResult r) { result = std::move(r); });
    loop.runUntil([&] { return result.has_value(); }, 10);
    return result;
  }
  // False for a missing result as well as for a failure, so tests assert that there is a result
  // before they expect a refusal.
  static bool accepted(const std::optional<UpdateFetchResult>& r) {
    return r && std::holds_alternative<CompanionUpdateManifest>(*r);
  }
};

TEST_F(FetchFixture, ResponsesAcceptedOrRefused) {
  ASSERT_TRUE(certificate.ok) << "openssl could not make a certificate";
  struct Case {
    const char* what;
    std::string reply;
    bool accepted;
  };
  const std::string json = "Content-Type: application/json\r\n";
  // The size limit is tested from both sides: 65,536 bytes pass and 65,537 don't, whether the
  // length is announced or found out while reading. The 70,000 case has an empty body and passes
  // false for `withLength`, so that its own Content-Length is the only one sent.
  const Case cases[] = {
      {"with a length", response("200 OK", json, manifestBody()), true},
      {"without a length", response("200 OK", json, manifestBody(), false), true},
      {"with a charset",
       response("200 OK", "Content-Type: Application/JSON; charset=utf-8\r\n", manifestBody()),
       true},
      {"65,536 bytes", response("200 OK", json, manifestBody(65'536)), true},
      {"65,537 bytes", response("200 OK", json, manifestBody(65'537)), false},
      {"65,537 bytes unannounced", response("200 OK", json, manifestBody(65'537), false), false},
      {"an announced 70,000", response("200 OK", json + "Content-Length: 70000\r\n", "", false),
       false},
      {"a redirect", response("302 Found", "Location: /updates/companion.json\r\n" + json, ""),
       false},
      {"404", response("404 Not Found", json, "{}"), false},
      {"500", response("500 Internal Server Error", json, "{}"), false},
      {"text/plain", response("200 OK", "Content-Type: text/plain\r\n", manifestBody()), false},
      {"text/json", response("200 OK", "Content-Type: text/json\r\n", manifestBody()), false},
      {"no type", response("200 OK", "", manifestBody()), false},
      {"not a manifest", response("200 OK", json, R"({"schemaVersion":1})"), false},
      // Informational blocks come before the final response and are passed over.
      {"after 103 Early Hints",
       "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n" +
           response("200 OK", json, manifestBody()),
       true},
      {"after 100 Continue and 103",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n" +
           response("200 OK", json, manifestBody()),
       true},
      {"a 404 after 103",
       "HTTP/1.1 103 Early Hints\r\n\r\n" + response("404 Not Found", json, "{}"), false},
  };
  for (const auto& c : cases) {
    // A new server for each case, so that its request list holds this case's requests alone.
    HttpsResponder server(
        certificate, [&](HttpsResponder::Connection& connection) { connection.write(c.reply); });
    auto result = fetch(endpoint(server));
    ASSERT_TRUE(result) << c.what << ": no result";
    EXPECT_EQ(accepted(result), c.accepted) << c.what;
    auto requests = server.requests();
    // Exactly one request also shows that the redirect was not followed: its Location is on this
    // same server and would have brought a second GET.
    ASSERT_EQ(requests.size(), 1u) << c.what;
    EXPECT_TRUE(requests[0].starts_with("GET /updates/companion.json HTTP/1.1\r\n")) << requests[0];
    EXPECT_NE(requests[0].find("\r\nAccept: application/json\r\n"), std::string::npos);
  }
}

TEST_F(FetchFixture, ThroughAConnectProxy) {
  ASSERT_TRUE(certificate.ok);
  // The proxy is given here; a no_proxy variable of the machine must not route
  // around it.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  struct Case {
    const char* what;
    std::string reply;
    bool accepted;
  };
  const std::string json = "Content-Type: application/json\r\n";
  const Case cases[] = {
      {"a manifest", response("200 OK", json, manifestBody()), true},
      {"a manifest after 103 Early Hints",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n" +
           response("200 OK", json, manifestBody()),
       true},
      {"a 404", response("404 Not Found", json, "{}"), false},
  };
  for (const auto& c : cases) {
    HttpsResponder server(
        certificate, [&](HttpsResponder::Connection& connection) { connection.write(c.reply); });
    test::ConnectProxy proxy;
    auto result = fetch(endpoint(server), true, proxy.url());
    ASSERT_TRUE(result) << c.what << ": no result";
    EXPECT_EQ(accepted(result), c.accepted) << c.what;
    // The 404 comes from the server inside the tunnel. It must not be reported as the proxy's
    // answer, so `proxyAnswer` has to be empty here.
    if (auto* failure = std::get_if<UpdateFetchFailure>(&*result)) {
      if (c.accepted) ADD_FAILURE() << c.what << ": " << failure->detail;
      EXPECT_FALSE(failure->proxyAnswer) << c.what << ": the proxy did open the tunnel";
    }
    // The check went through the tunnel: the proxy saw one CONNECT, the server one GET.
    const auto tunnels = proxy.requests();
    ASSERT_EQ(tunnels.size(), 1u) << c.what;
    EXPECT_TRUE(tunnels[0].starts_with("CONNECT 127.0.0.1:" + std::to_string(server.port) +
                                       " HTTP/1.1\r\n"))
        << tunnels[0];
    ASSERT_EQ(server.requests().size(), 1u) << c.what;
    EXPECT_TRUE(server.requests()[0].starts_with("GET /updates/companion.json HTTP/1.1\r\n"));
  }
}

// A proxy that opens no tunnel: the failure carries its answer, fit to show,
// and the user's check says it. libcurl 7.88 takes an interim 1xx answer before
// the 200 for a refusal too ("Failure when receiving data from the peer").
TEST_F(FetchFixture, AProxysRefusalIsItsAnswer) {
  ASSERT_TRUE(certificate.ok);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  struct Case {
    const char* what;
    std::string answer;
    std::string expected;
    bool interim;  // a 1xx before the 200, which a later libcurl may pass over
  };
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  // The expected text is the first status line without its line end. Control characters become
  // question marks: the escape and the tab in the 403 case give "?[1mNo?way". Long lines are cut
  // to 120 characters before "..." is added: "HTTP/1.1 403 " takes 13, which leaves 107 of the 300
  // x's.
  const Case cases[] = {
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required", false},
      {"403 with escapes", "HTTP/1.1 403 \x1b[1mNo\tway\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 403 ?[1mNo?way", false},
      {"a long reason", "HTTP/1.1 403 " + std::string(300, 'x') + "\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 403 " + std::string(120 - 13, 'x') + "...", false},
      {"100 before 200", "HTTP/1.1 100 Continue\r\n\r\n" + established, "HTTP/1.1 100 Continue",
       true},
      {"103 before 200", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + established,
       "HTTP/1.1 103 Early Hints", true},
  };
  // libcurl packs its version as one byte each for major, minor and patch, so 0x075801 is 7.88.1
  // (0x58 is 88). The library loaded at run time is asked, not the headers.
  const bool refusesInterim = curl_version_info(CURLVERSION_NOW)->version_num <= 0x075801;
  for (const auto& c : cases) {
    HttpsResponder server(certificate, [&](HttpsResponder::Connection& connection) {
      connection.write(response("200 OK", "Content-Type: application/json\r\n", manifestBody()));
    });
    test::ConnectProxy proxy(c.answer);
    auto result = fetch(endpoint(server), true, proxy.url());
    ASSERT_TRUE(result) << c.what << ": no result";
    // A later libcurl may pass over the interim block and reach the manifest, which is fine. If it
    // refuses all the same, the checks below still apply.
    if (c.interim && !refusesInterim && accepted(result)) continue;
    ASSERT_FALSE(accepted(result)) << c.what;
    const auto& failure = std::get<UpdateFetchFailure>(*result);
    EXPECT_EQ(failure.proxyAnswer, c.expected) << c.what << ": " << failure.detail;
    EXPECT_EQ(proxy.requests().size(), 1u) << c.what;
    // No tunnel was opened, so no GET may have reached the server.
    EXPECT_TRUE(server.requests().empty()) << c.what;
  }
}

// Lookups of one name wait until the test lets them go (or 5 s pass): a
// resolver that is slow to answer, without any real name server. The threaded
// resolver calls getaddrinfo; every other name goes on to the system's.
struct SlowLookup {
  // `getaddrinfo` below compares with this exact text; the endpoint's URL must use the same name
  // or the lookup goes to the system.
  static constexpr const char* kName = "slow-lookup.pivra.test";
  std::mutex mutex;
  std::condition_variable changed;
  // `asked` and `released` are read and written under `mutex`, since the lookup runs on the
  // resolver's thread and the test on its own.
  int asked = 0;
  bool released = false;

  // Made at first use, which C++ makes safe between threads: the test or a lookup may come first.
  static SlowLookup& shared() {
    static SlowLookup lookup;
    return lookup;
  }
  // Waits on the count, not just the notice, so a lookup that began before this call is not
  // missed. False when `limit` passes without one.
  bool waitUntilAsked(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return asked > 0; });
  }
  // Nothing sets `released` back to false, so lookups of this name after the call don't wait.
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

TEST_F(FetchFixture, QuittingDuringASlowLookupWaitsForNothing) {
  SlowLookup& slow = SlowLookup::shared();
  const std::string host = SlowLookup::kName;
  const UpdateEndpoint where{"https://" + host + "/updates/companion.json", {host, ""}};
  auto fetcher = std::make_unique<CurlUpdateFetcher>(
      [this](std::function<void()> fn) { loop.post(std::move(fn)); }, settings());
  bool reported = false;
  auto handle = fetcher->port().start(where, [&](UpdateFetchResult) { reported = true; });
  // The fetcher must be destroyed while the lookup is really blocked; without this wait it could
  // go before the lookup had begun, and the test would prove nothing.
  ASSERT_TRUE(slow.waitUntilAsked(10s)) << "the host name was never looked up";
  const auto began = std::chrono::steady_clock::now();
  fetcher.reset();
  const auto took = std::chrono::steady_clock::now() - began;
  // Only after the time was taken: released earlier, the lookup would end at once and a fetcher
  // that waits for it would pass too. Such a fetcher now takes about the 5 s of the lookup's own
  // limit, well over the 1 s allowed.
  slow.release();
  EXPECT_LT(took, 1s) << "the fetcher waited for the lookup";
  // Runs whatever was posted before the fetcher went, so that a late report would show.
  loop.runUntilIdle();
  EXPECT_FALSE(reported);
}

// The body has no announced length, so the size limit can only be noticed while reading. The
// server offers 1,024 chunks of 64 KiB, 64 MiB in all, and stops at the first failed write.
TEST_F(FetchFixture, AHugeBodyIsCutShort) {
  ASSERT_TRUE(certificate.ok);
  std::atomic<std::size_t> written{0};
  HttpsResponder server(certificate, [&](HttpsResponder::Connection& connection) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
    if (!connection.write(head)) return;
    const std::string chunk(64 * 1024, ' ');
    for (std::size_t sent = 0; sent < 64u * 1024 * 1024; sent += chunk.size()) {
      if (!connection.write(chunk)) return;
      written += chunk.size();
    }
  });
  auto result = fetch(endpoint(server));
  ASSERT_TRUE(result);
  EXPECT_FALSE(accepted(result));
  // Give the server a moment to notice the close, then look at how far it got.
  std::this_thread::sleep_for(200ms);
  // The bound is far above the 65,536 bytes accepted, because data already in the socket buffers
  // counts as written. It still tells a cut from a full download.
  EXPECT_LT(written.load(), 16u * 1024 * 1024);
}

// Three stalls at different stages: no TLS handshake, no body after the head, and a body that
// keeps coming too slowly.
TEST_F(FetchFixture, StallsEndAtTheirTimeOuts) {
  ASSERT_TRUE(certificate.ok);
  {
    // The connection is accepted but the handshake is never answered, so no HTTP is exchanged at
    // all.
    HttpsResponder silentTls(
        certificate, [](HttpsResponder::Connection& c) { c.waitForClose(5); },
        /*tls=*/false);
    auto result = fetch(endpoint(silentTls));
    ASSERT_TRUE(result);
    EXPECT_FALSE(accepted(result));
  }
  {
    HttpsResponder silentBody(certificate, [](HttpsResponder::Connection& c) {
      c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n");
      c.waitForClose(5);
    });
    auto result = fetch(endpoint(silentBody));
    ASSERT_TRUE(result);
    EXPECT_FALSE(accepted(result));
  }
  {
    // A byte every 50 ms never leaves the 1 s idle limit to run out, so only the 2 s total can end
    // this. Left alone, the 200 bytes take about 10 s, hence the 5 s bound below.
    HttpsResponder trickle(certificate, [](HttpsResponder::Connection& c) {
      c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n");
      for (int i = 0; i < 200 && c.write(" "); ++i) std::this_thread::sleep_for(50ms);
    });
    const auto began = std::chrono::steady_clock::now();
    auto result = fetch(endpoint(trickle));
    ASSERT_TRUE(result);
    EXPECT_FALSE(accepted(result));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);  // the total time-out, not the trickle
  }
}

TEST_F(FetchFixture, UntrustedCertificateAndPlainHttp) {
  ASSERT_TRUE(certificate.ok);
  HttpsResponder server(certificate, [](HttpsResponder::Connection& connection) {
    connection.write(response("200 OK", "Content-Type: application/json\r\n", manifestBody()));
  });
  EXPECT_FALSE(accepted(fetch(endpoint(server), /*trusted=*/false)));
  // The handshake fails before any HTTP is sent, so the server sees a connection but no request.
  EXPECT_TRUE(server.requests().empty());

  UpdateEndpoint http = endpoint(server);
  http.manifestURL = "http://127.0.0.1:" + std::to_string(server.port) + "/updates/companion.json";
  // Counted after the first fetch, which did connect; the comparison is then about the plain HTTP
  // attempt alone.
  const int before = server.connections();
  EXPECT_FALSE(accepted(fetch(http)));
  EXPECT_EQ(server.connections(), before);  // never connected
}

// The cancel goes through the update controller, and the server's side tells whether the
// connection was really closed.
TEST_F(FetchFixture, CancellingAStalledCheckClosesTheConnection) {
  ASSERT_TRUE(certificate.ok);
  std::atomic<bool> sawClose{false};
  std::atomic<bool> stalled{false};
  HttpsResponder server(certificate, [&](HttpsResponder::Connection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n");
    stalled = true;
    sawClose = c.waitForClose(5);
  });
  SettingsStore store = SettingsStore::simulated();
  CurlFetchSettings slow = settings();
  // Raised from the fixture's short limits so that no time-out can close the connection during the
  // test and be taken for the cancel.
  slow.idleTimeout = 30s;
  slow.totalTimeout = 30s;
  CurlUpdateFetcher fetcher([this](std::function<void()> fn) { loop.post(std::move(fn)); }, slow);
  auto controller =
      CompanionUpdateController::make({loop,
                                       store,
                                       fetcher.port(),
                                       [] { return std::optional<std::vector<int>>(); },
                                       [](const std::string&, std::function<void(bool)>) {},
                                       endpoint(server),
                                       {}},
                                      {"1.1", "40"});
  controller->checkForUpdates(true);
  // Cancels only once the head was sent and the server is waiting, so that there is an open
  // transfer to close.
  ASSERT_TRUE(loop.runUntil([&] { return stalled.load(); }, 5));
  const auto began = std::chrono::steady_clock::now();
  controller->cancelCheck();
  // Checked before the loop runs again: the cancel must take effect within the call itself.
  EXPECT_FALSE(controller->isChecking());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 500ms);
  // The limit of 3 is below the server's wait of 5, so a wait that merely ran out is not in time
  // to count.
  ASSERT_TRUE(loop.runUntil([&] { return sawClose.load(); }, 3));
  loop.runUntilIdle();
  // After everything posted has run, a cancelled check must have left no message for the user.
  EXPECT_FALSE(controller->message());
}

}  // namespace
}  // namespace kiv

// The process's host-name lookups come here first (a definition in the program
// takes precedence over the C library's): those of SlowLookup's name wait, every
// other goes on to the next definition.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) noexcept {
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  // RTLD_NEXT finds the definition after this one in the search order, which is the C library's; a
  // plain lookup of the name could return this function and recurse for ever. Looked up once and
  // kept.
  static const auto next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  // `node` may be null in a valid call that gives only a service, so it is tested before the
  // comparison.
  if (node && std::strcmp(node, kiv::SlowLookup::kName) == 0) {
    auto& slow = kiv::SlowLookup::shared();
    std::unique_lock lock(slow.mutex);
    ++slow.asked;
    slow.changed.notify_all();
    // The wait gives up the mutex, which lets `release` take it. The 5 s limit frees the
    // resolver's thread even if the test ended early without releasing it.
    slow.changed.wait_for(lock, std::chrono::seconds(5), [&] { return slow.released; });
    // Released or timed out, the name is never resolved, so no connection follows.
    return EAI_NONAME;
  }
  return next(node, service, hints, result);
}
