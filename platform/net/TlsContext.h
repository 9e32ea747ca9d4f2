#pragma once

// The TLS configuration of phone connections, as an owning OpenSSL context.
//
// `makePsk` builds the one configuration the protocol allows: TLS 1.2 only, the
// single suite PSK-AES128-GCM-SHA256 (0x00A8), the 32-byte pairing secret as
// pre-shared key under the identity "lqf-axmjoop-c9" (the server's callback
// checks the identity), ALPN "kiv-v1", no session tickets, no session cache or
// resumption, no renegotiation, no compression. The context keeps its own copy
// of the key and wipes it (OPENSSL_cleanse) when it goes.
//
// Thread: immutable after construction; any thread may make streams from it.

#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace kiv {

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

enum class TlsRole { server, client };

inline constexpr std::string_view kTlsPskIdentity = "lqf-axmjoop-c9";
inline constexpr std::string_view kTlsAlpn = "kiv-v1";
inline constexpr std::uint16_t kTlsVersion12 = 0x0303;
inline constexpr std::uint16_t kTlsPskAes128GcmSha256 = 0x00A8;
inline constexpr std::size_t kTlsPskKeyLength = 32;

class TlsContext {
 public:
  // Throws std::invalid_argument when the key is not 32 bytes, std::runtime_error
  // when OpenSSL refuses the configuration.
  static std::shared_ptr<const TlsContext> makePsk(TlsRole role, std::span<const std::uint8_t> key);

  // Adopts a context configured elsewhere (test peers with other parameters).
  TlsContext(TlsRole role, SslCtxPtr ctx);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  TlsRole role() const { return role_; }
  SSL_CTX* get() const { return ctx_.get(); }

 private:
  static unsigned int serverPsk(SSL* ssl, const char* identity, unsigned char* psk,
                                unsigned int maxPskLength);
  static unsigned int clientPsk(SSL* ssl, const char* hint, char* identity,
                                unsigned int maxIdentityLength, unsigned char* psk,
                                unsigned int maxPskLength);

  TlsRole role_;
  SslCtxPtr ctx_;
  std::array<std::uint8_t, kTlsPskKeyLength> key_{};
};

}  // namespace kiv
