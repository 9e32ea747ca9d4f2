/*
 * Checks that a ledger runs the typing callback once for a request identifier and answers repeats
 * from the stored result. A table of cases feeds requests in order to a fresh ledger, with a
 * counting callback standing in for real typing, and compares both the answer and the running
 * count after each step. Separate tests pin the content digest and the behaviour at capacity.
 */
#include "input/TextForwardingLedger.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/KivProtocolError.h"

namespace kiv {
namespace {

using Ledger = TextForwardingLedger;

const Uuid kFirst = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid kSecond = *Uuid::parse("22222222-2222-4222-8222-222222222222");

// Thrown by the fake typing callback; the cases expect this exact text back as the result message.
const std::string kModifiersHeld =
    "Release Control, Alt and Super on this computer before sending text.";

std::string hex(const Ledger::Digest& digest) {
  std::string out;
  for (auto b : digest) {
    // High nibble first, so byte 0x5b becomes "5b".
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

TEST(TextForwardingLedger, DigestIsSha256OfTextThenSubmitByte) {
  // Both requests differ only in the submit flag, so the two expected values show that the flag
  // changes the digest.
  EXPECT_EQ(hex(Ledger::contentDigest({kFirst, "hi", false})),
            "51f5b65c8a211f5f5b758cee8bd2cbc280d94d02e34ddc97e2eea495ce9cae5f");
  EXPECT_EQ(hex(Ledger::contentDigest({kFirst, "hi", true})),
            "8e7adbe93cc25c8e7e1e059c99806a78bee4c275481e4f4cf5f5e8f173a68577");
}

// One request handed to the ledger, and what must come back.
struct Step {
  KivTextRequest request;
  // Takes effect only if the callback runs. A resend leaves it false, so a failure answer there
  // must come from the stored entry.
  bool typingFails = false;
  bool clearFirst = false;
  bool forwarded = false;
  std::string message;
  // Failed attempts count too, because the callback increments before it throws.
  int typedSoFar = 0;  // forward calls since the case began
};

struct Case {
  const char* checks;
  std::vector<Step> steps;
};

TEST(TextForwardingLedger, ReplayReuseAndFailures) {
  const std::string typed(Ledger::forwardedMessage);
  const std::string reused(Ledger::reusedMessage);
  const std::string invalid(description(KivProtocolError::invalidMessage));
  const std::string oversized(description(KivProtocolError::oversizedMessage));
  const std::vector<Case> cases = {
      {"a repeated request is typed once and answered identically",
       {{{kFirst, "hello", false}, false, false, true, typed, 1},
        {{kFirst, "hello", false}, false, false, true, typed, 1}}},
      {"a failed typing is stored: the resend gets the failure and types nothing",
       {{{kFirst, "hello", false}, true, false, false, kModifiersHeld, 1},
        {{kFirst, "hello", false}, false, false, false, kModifiersHeld, 1}}},
      {"the same text with submit changed is a reuse; the first entry stays",
       {{{kFirst, "hello", false}, false, false, true, typed, 1},
        {{kFirst, "hello", true}, false, false, false, reused, 1},
        {{kFirst, "hello", false}, false, false, true, typed, 1}}},
      {"other text under a used identifier is a reuse, even after a failure",
       {{{kFirst, "hello", false}, true, false, false, kModifiersHeld, 1},
        {{kFirst, "world", false}, false, false, false, reused, 1}}},
      {"an empty text fails validation once and the failure is replayed",
       {{{kFirst, "", false}, false, false, false, invalid, 0},
        {{kFirst, "", false}, false, false, false, invalid, 0}}},
      {"a text over 16384 UTF-16 units is oversized; 16384 units are typed",
       {{{kFirst, std::string(16385, 'x'), false}, false, false, false, oversized, 0},
        {{kSecond, std::string(16384, 'x'), false}, false, false, true, typed, 1}}},
      {"after the owner empties the ledger a used identifier is new",
       {{{kFirst, "hello", false}, true, false, false, kModifiersHeld, 1},
        {{kFirst, "hello", false}, false, true, true, typed, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.checks);
    // Cases share kFirst, so each needs its own ledger or earlier entries would turn its requests
    // into replays.
    Ledger ledger;
    int calls = 0;
    for (const auto& step : c.steps) {
      // Clearing does not reset the call counter, which is why the last case expects 2 after its
      // second step.
      if (step.clearFirst) ledger.clear();
      auto result = ledger.process(step.request, [&] {
        ++calls;
        if (step.typingFails) throw std::runtime_error(kModifiersHeld);
      });
      EXPECT_EQ(result, (KivTextResult{step.request.id, step.forwarded, step.message}));
      EXPECT_EQ(calls, step.typedSoFar);
    }
  }
}

TEST(TextForwardingLedger, FullLedgerRefusesNewIdentifiersButReplaysStoredOnes) {
  Ledger ledger;
  std::vector<Uuid> ids;
  for (std::size_t i = 0; i < Ledger::capacity; ++i) {
    std::array<std::uint8_t, 16> bytes{};
    // The index fills two bytes, so 258 gives 1, 2 and identifiers stay distinct up to 65536
    // entries. The 0xAB third byte keeps them all different from kFirst, whose third byte is 0x11.
    bytes[0] = static_cast<std::uint8_t>(i >> 8);
    bytes[1] = static_cast<std::uint8_t>(i);
    bytes[2] = 0xAB;
    ids.emplace_back(bytes);
    ledger.process({ids.back(), "t", false}, [] {});
  }
  // Counting starts after the fill, so zero at the end means neither the refusal nor the replay
  // typed anything.
  int calls = 0;
  auto count = [&] { ++calls; };
  EXPECT_EQ(ledger.process({kFirst, "t", false}, count),
            (KivTextResult{kFirst, false, std::string(Ledger::fullMessage)}));
  EXPECT_EQ(ledger.process({ids[17], "t", false}, count),
            (KivTextResult{ids[17], true, std::string(Ledger::forwardedMessage)}));
  EXPECT_EQ(calls, 0);
  // The refused identifier took no slot and no stored entry was evicted for it.
  EXPECT_EQ(ledger.size(), Ledger::capacity);
}

}  // namespace
}  // namespace kiv
