/*
 * Builds OpenSSL contexts for either role of a pre-shared-key connection and answers the handshake
 * callbacks made on their behalf. Each SSL_CTX carries a pointer back to its TlsContext, through
 * which the static key callbacks find the key. The server side checks the identity and picks the
 * ALPN name; the client side supplies the identity and offers that name. A refused setting throws,
 * and the owning pointers free what was built so far.
 */
#include "platform/net/TlsContext.h"

#include <openssl/crypto.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace kiv {
namespace {

const TlsContext* contextOf(SSL* ssl) {
  return static_cast<const TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
}

// ALPN wire form: one length byte, then the name.
std::string alpnWire() {
  // For "kiv-v1" this gives seven bytes: 6, then the six characters.
  std::string wire(1, static_cast<char>(kTlsAlpn.size()));
  wire.append(kTlsAlpn);
  return wire;
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) {
  // Static because the selected pointer refers into this string and OpenSSL reads it after the
  // callback returns.
  static const std::string ours = alpnWire();
  unsigned char* selected = nullptr;
  int result = SSL_select_next_proto(&selected, outLength,
                                     reinterpret_cast<const unsigned char*>(ours.data()),
                                     static_cast<unsigned int>(ours.size()), in, inLength);
  // Without a common name OpenSSL still fills in a fallback, so the result decides; a mismatch
  // ends the handshake with an alert.
  if (result != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TLS configuration refused: ") + what);
}

}  // namespace

std::shared_ptr<const TlsContext> TlsContext::makePsk(TlsRole role,
                                                      std::span<const std::uint8_t> key) {
  if (key.size() != kTlsPskKeyLength)
    throw std::invalid_argument("pre-shared key must be 32 bytes");
  SslCtxPtr ctx(SSL_CTX_new(role == TlsRole::server ? TLS_server_method() : TLS_client_method()));
  require(ctx != nullptr, "SSL_CTX_new");
  // Stays valid after the move below, since the new TlsContext then owns the same SSL_CTX.
  SSL_CTX* c = ctx.get();
  require(SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) == 1, "minimum version");
  require(SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION) == 1, "maximum version");
  require(SSL_CTX_set_cipher_list(c, "PSK-AES128-GCM-SHA256") == 1, "cipher suite");
  require(SSL_CTX_set_ciphersuites(c, "") == 1, "TLS 1.3 suites");
  // The last option makes a TCP close without close_notify read as an ordinary end of stream
  // rather than a protocol error.
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                             SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION |
                             SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(c, 0);
  // A write may finish after part of the data, and a retried write may pass the same bytes from
  // another address.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Read whole socket buffers at once rather than each record header apart.
  SSL_CTX_set_read_ahead(c, 1);

  auto context = std::make_shared<TlsContext>(role, std::move(ctx));
  // The key is copied while the object is still mutable; callers receive it as const.
  std::memcpy(context->key_.data(), key.data(), kTlsPskKeyLength);
  if (role == TlsRole::server) {
    SSL_CTX_set_psk_server_callback(c, &TlsContext::serverPsk);
    SSL_CTX_set_alpn_select_cb(c, &selectAlpn, nullptr);
  } else {
    SSL_CTX_set_psk_client_callback(c, &TlsContext::clientPsk);
    const std::string wire = alpnWire();
    // Returns 0 on success.
    require(SSL_CTX_set_alpn_protos(c, reinterpret_cast<const unsigned char*>(wire.data()),
                                    static_cast<unsigned int>(wire.size())) == 0,
            "ALPN");
  }
  return context;
}

TlsContext::TlsContext(TlsRole role, SslCtxPtr ctx) : role_(role), ctx_(std::move(ctx)) {
  // Registers this object's address, which is why the class cannot be copied.
  if (ctx_) SSL_CTX_set_app_data(ctx_.get(), this);
}

TlsContext::~TlsContext() {
  // A plain memset on memory about to die could be optimised away.
  OPENSSL_cleanse(key_.data(), key_.size());
  // An SSL holds its own reference to the SSL_CTX and may outlive this object; with null here the
  // key callbacks return 0 instead of following a dangling pointer.
  if (ctx_) SSL_CTX_set_app_data(ctx_.get(), nullptr);
}

unsigned int TlsContext::serverPsk(SSL* ssl, const char* identity, unsigned char* psk,
                                   unsigned int maxPskLength) {
  const TlsContext* context = contextOf(ssl);
  // Returning 0 means no key. The length check comes before the copy because OpenSSL owns the
  // buffer and sets its size.
  if (context == nullptr || identity == nullptr || maxPskLength < kTlsPskKeyLength) return 0;
  if (std::string_view(identity) != kTlsPskIdentity) return 0;  // unknown identity: handshake fails
  std::memcpy(psk, context->key_.data(), kTlsPskKeyLength);
  return kTlsPskKeyLength;
}

unsigned int TlsContext::clientPsk(SSL* ssl, const char*, char* identity,
                                   unsigned int maxIdentityLength, unsigned char* psk,
                                   unsigned int maxPskLength) {
  const TlsContext* context = contextOf(ssl);
  // The identity must be NUL-terminated: 14 characters need 15 bytes. The server's hint is
  // ignored.
  if (context == nullptr || maxIdentityLength < kTlsPskIdentity.size() + 1 ||
      maxPskLength < kTlsPskKeyLength)
    return 0;
  std::memcpy(identity, kTlsPskIdentity.data(), kTlsPskIdentity.size());
  identity[kTlsPskIdentity.size()] = '\0';
  std::memcpy(psk, context->key_.data(), kTlsPskKeyLength);
  return kTlsPskKeyLength;
}

}  // namespace kiv
