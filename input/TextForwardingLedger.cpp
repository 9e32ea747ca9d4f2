/*
 * Answers each text request from memory when its identifier is known, and otherwise validates it,
 * forwards it and remembers the outcome. The digest decides whether a known identifier carries the
 * same content. Refusals for a failed digest, a reused identifier or a full ledger are returned
 * without being stored.
 */
#include "input/TextForwardingLedger.h"

#include <openssl/evp.h>

#include <exception>
#include <memory>
#include <stdexcept>

#include "protocol/KivValueRules.h"

namespace kiv {

namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The failure's sentence: every error of this code base carries it in what().
std::string failureMessage(const std::exception& error) {
  return error.what();
}

}  // namespace

TextForwardingLedger::Digest TextForwardingLedger::contentDigest(const KivTextRequest& request) {
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  const unsigned char submit = request.submit ? 1 : 0;
  Digest digest{};
  unsigned int length = 0;
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), request.text.data(), request.text.size()) != 1 ||
      EVP_DigestUpdate(context.get(), &submit, 1) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
    // Only an exhausted allocator gets here; no request may be typed on a guess.
    throw std::bad_alloc();
  }
  return digest;
}

KivTextResult TextForwardingLedger::process(const KivTextRequest& request,
                                            const std::function<void()>& forward) {
  KivTextResult result{request.id, false, {}};
  Digest digest;
  try {
    digest = contentDigest(request);
  } catch (const std::exception& error) {
    result.message = failureMessage(error);
    return result;
  }

  // Looked up before the capacity check, so a repeated request still gets its stored answer when
  // the ledger is full.
  if (auto it = entries_.find(request.id); it != entries_.end()) {
    if (it->second.digest == digest) return it->second.result;
    result.message = std::string(reusedMessage);
    return result;
  }
  if (entries_.size() >= capacity) {
    result.message = std::string(fullMessage);
    return result;
  }

  try {
    // Validation failures are stored like forwarding failures, so repeating the request returns
    // the same message without another attempt.
    validate(request);
    if (forward) forward();
    result.forwarded = true;
    result.message = std::string(forwardedMessage);
  } catch (const std::exception& error) {
    result.forwarded = false;
    result.message = failureMessage(error);
  }
  entries_.try_emplace(request.id, Entry{digest, result});
  return result;
}

}  // namespace kiv
