/*
 * Checks the parts of a message against fixed limits and refuses it at the first requireRule that
 * fails. validate(KivMessage) visits the held case and hands its payload to the overload for that
 * type, which may go further down: a dictation update inside an input reaches that update's own
 * validator. Nothing is changed or kept between calls, so one payload can be checked by itself.
 * The order of rules matters where an early one guards a later read, such as a size checked before
 * bytes are indexed.
 */
#include "protocol/KivMessageValidation.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <set>
#include <unordered_set>
#include <utility>

#include "protocol/TextRules.h"

namespace kiv {
namespace {

// Allows for rounding in the four numbers of a region: x = 0.0000005 still counts as 0, while
// width = 0.999 does not count as 1.
constexpr double kWholePictureTolerance = 0.000001;

// Merges the lambdas given to std::visit into one overload set, where a lambda naming the exact
// type wins over the `const auto&` one.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Both bounds are allowed values; NaN and the infinities fail.
bool finiteIn(double value, double low, double high) {
  return std::isfinite(value) && value >= low && value <= high;
}

bool inRange(std::int64_t value, std::int64_t low, std::int64_t high) {
  return value >= low && value <= high;
}

void requireNormalizedPoint(const KivPoint& point) {
  requireRule(finiteIn(point.x, 0, 1) && finiteIn(point.y, 0, 1));
}

// True when a key is held twice. A phone holds a few keys at a time: those
// are compared pairwise; a long list (at most kMaxHeldKeys) is sorted.
bool repeatsAKey(const KivHeldKeys& keys) {
  constexpr std::size_t kComparedPairwise = 16;
  const std::size_t count = keys.size();
  if (count <= kComparedPairwise) {
    for (std::size_t i = 1; i < count; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (keys.data()[i] == keys.data()[j]) return true;
      }
    }
    return false;
  }
  // The copy has room for kMaxHeldKeys entries and no check of its own, so the caller must have
  // bounded the count first, as validate(KivInput) does.
  std::array<KivPhysicalKey, kMaxHeldKeys> sorted;  // only the first `count` are used
  std::copy(keys.begin(), keys.end(), sorted.begin());
  // Slots past `end` hold no key of the message and must stay out of the sort and the search.
  const auto end = sorted.begin() + static_cast<std::ptrdiff_t>(count);
  std::sort(sorted.begin(), end);
  // Sorting puts equal keys side by side: B, A, B becomes A, B, B, and the neighbours match.
  return std::adjacent_find(sorted.begin(), end) != end;
}

}  // namespace

void validate(const KivClientInfo& hello) {
  requireRule(hello.version == 1, KivProtocolError::unsupportedVersion);
  requireRule(isValidName(hello.name));
  requireRule(isValidCodecList(hello.videoCodecs));
  const std::array<std::optional<std::string>, 2> versions{hello.appVersion, hello.appBuild};
  requireRule(isValidVersionStrings(versions));
}

void validate(const KivFrame& frame) {
  requireRule(inRange(frame.width, 1, kMaxJpegDimension));
  requireRule(inRange(frame.height, 1, kMaxJpegDimension));
  // The lower bound also guards the next line, which reads bytes 0 and 1 without a check.
  requireRule(frame.jpeg.size() >= kMinJpegBytes && frame.jpeg.size() <= kMaxJpegBytes);
  // FF D8 is the JPEG start-of-image marker. Nothing after it is looked at here, so a picture that
  // passes may still fail to decode.
  requireRule(frame.jpeg[0] == 0xFF && frame.jpeg[1] == 0xD8);
  if (frame.region) {
    validateNormalizedRect(*frame.region);
  }
  // Both canvas sides or neither: after this, testing canvasWidth alone is enough to read
  // canvasHeight.
  requireRule(frame.canvasWidth.has_value() == frame.canvasHeight.has_value());
  if (frame.canvasWidth) {
    requireRule(inRange(*frame.canvasWidth, 1, kMaxDisplayDimension) &&
                inRange(*frame.canvasHeight, 1, kMaxDisplayDimension));
  }
  // Without a canvas size a region may only be the whole picture: 0, 0, 1, 1 passes within the
  // tolerance, 0, 0, 0.5, 1 is refused.
  if (frame.region && !frame.canvasWidth) {
    const KivRect& r = *frame.region;
    requireRule(std::abs(r.x) < kWholePictureTolerance && std::abs(r.y) < kWholePictureTolerance &&
                std::abs(r.width - 1) < kWholePictureTolerance &&
                std::abs(r.height - 1) < kWholePictureTolerance);
  }
  if (frame.cursor) {
    requireNormalizedPoint(*frame.cursor);
  }
}

void validate(const KivCursorState& state) {
  if (state.point) {
    requireNormalizedPoint(*state.point);
  }
  if (state.normalizedSize) {
    const KivSize& s = *state.normalizedSize;
    // Not finiteIn, because 0 has to fail here: a size must be above 0, while a point may lie at
    // 0.
    requireRule(std::isfinite(s.width) && std::isfinite(s.height) && s.width > 0 && s.width <= 1 &&
                s.height > 0 && s.height <= 1);
  }
}

void validate(const KivInput& input) {
  using I = KivInput;
  std::visit(
      Overloaded{
          [](const I::Move& m) { requireRule(finiteIn(m.dx, -1, 1) && finiteIn(m.dy, -1, 1)); },
          [](const I::MoveTracked& m) {
            requireRule(m.sequence != 0);
            requireRule(finiteIn(m.dx, -1, 1) && finiteIn(m.dy, -1, 1));
          },
          [](const I::MoveAbsolute& m) {
            requireRule(m.sequence != 0);
            requireRule(finiteIn(m.x, 0, 1) && finiteIn(m.y, 0, 1));
          },
          [](const I::ClickCounted& c) { requireRule(inRange(c.count, 1, 3)); },
          [](const I::ClickAt& c) { requireRule(finiteIn(c.x, 0, 1) && finiteIn(c.y, 0, 1)); },
          [](const I::Scroll& s) {
            requireRule(finiteIn(s.dx, -kMaxScrollPixels, kMaxScrollPixels) &&
                        finiteIn(s.dy, -kMaxScrollPixels, kMaxScrollPixels));
          },
          [](const I::Text& t) {
            requireRule(t.text.size() <= kMaxInputTextBytes, KivProtocolError::oversizedMessage);
          },
          [](const I::ActivateInstalledApp& a) { requireRule(isValidBundleID(a.bundleID)); },
          [](const I::KeyboardState& k) {
            // Must come before repeatsAKey, which copies a long list into an array of kMaxHeldKeys
            // entries.
            requireRule(k.keys.size() <= kMaxHeldKeys);
            requireRule(!repeatsAKey(k.keys));
          },
          [](const I::Dictation& d) {
            if (const auto* update = std::get_if<KivDictationCommand::Update>(&d.command.value)) {
              validate(update->update);
            }
          },
          [](const I::Magnify& m) { requireRule(finiteIn(m.amount, -1, 1)); },
          [](const auto&) {},  // click, key, activate, releaseKeys, pointerState, systemKey
      },
      input.value);
}

void validate(const KivViewportRequest& request) {
  validateNormalizedRect(request.region);
  requireRule(inRange(request.pixelWidth, 1, kMaxViewportPixels));
  requireRule(inRange(request.pixelHeight, 1, kMaxViewportPixels));
}

void validate(const KivHostStatus& status) {
  if (status.connectionRoutes) {
    const auto& routes = *status.connectionRoutes;
    requireRule(routes.size() <= kMaxRoutes);
    // Two routes clash when both the canonicalKey of the host and the port agree; the same host on
    // two ports is two routes. emplace reports false in `second` for a repeat.
    std::set<std::pair<std::string, std::uint16_t>> seen;
    for (const auto& route : routes) {
      requireRule(seen.emplace(canonicalKey(route.host), route.port).second);
    }
    validateConnectionRoutes(routes);
  }
  if (status.displays) {
    const auto& displays = *status.displays;
    requireRule(displays.size() <= kMaxDisplays);
    std::set<std::uint32_t> ids;
    for (const auto& display : displays) {
      requireRule(ids.insert(display.id).second);
    }
    validateDisplays(displays);
    // A selection must name a listed display: with ids 1 and 2, selecting 3 is refused, and no
    // selection passes.
    requireRule(!status.selectedDisplayID || ids.contains(*status.selectedDisplayID));
  } else {
    requireRule(!status.selectedDisplayID);
  }
  const std::array<std::optional<std::string>, 2> versions{status.appVersion, status.appBuild};
  requireRule(isValidVersionStrings(versions));
  if (status.macActions) {
    const auto& actions = *status.macActions;
    requireRule(actions.size() <= kMaxMacActions);
    // Repeats collapse in the set, so three actions with one given twice leave a size of 2 and
    // fail. The views point into `actions`, which outlives the set.
    std::set<std::string_view> seen(actions.begin(), actions.end());
    requireRule(seen.size() == actions.size());
    requireRule(isValidMacActionList(actions));
  }
  if (status.doubleClickInterval) {
    requireRule(
        finiteIn(*status.doubleClickInterval, kMinDoubleClickInterval, kMaxDoubleClickInterval));
  }
  requireRule(isValidName(status.hostName));
  requireRule(status.message.size() <= kMaxMessageTextBytes);
  requireRule(isValidCodecList(status.videoCodecs));
  requireRule(!status.inputError || status.inputError->size() <= kMaxMessageTextBytes);
}

void validate(const KivSessionState& state) {
  requireRule(isValidName(state.hostName));
  requireRule(!state.deviceName || isValidName(*state.deviceName));
  // Holds both ways: a busy state must carry a session id, and a state of another kind must not.
  requireRule(state.sessionID.has_value() == (state.kind == KivSessionState::Kind::busy));
}

void validate(const KivDictationStatus& status) {
  requireRule(inRange(status.revision, 0, INT32_MAX));
  requireRule(status.message.size() <= kMaxMessageTextBytes);
  requireRule(status.phase != KivDictationStatus::Phase::active || status.mode.has_value());
}

void validate(const KivAppIcon& icon) {
  requireRule(isValidBundleID(icon.bundleID));
  if (icon.png) {
    const KivPngSize size = pngDimensions(icon.png->span(), kMaxAppIconPngBytes);
    // Both sides must equal kAppIconPixels exactly; a smaller icon is refused as well. An icon
    // message without a png passes on its bundle id alone.
    requireRule(size.width == kAppIconPixels && size.height == kAppIconPixels);
  }
}

void validate(const KivMessage& message) {
  using M = KivMessage;
  // A case added to KivMessage without a lambda here still compiles: it falls to the last one and
  // passes unchecked. A case with limits needs its own line.
  std::visit(Overloaded{
                 [](const M::Hello& m) { validate(m.clientInfo); },
                 [](const M::Frame& m) { validate(m.frame); },
                 [](const M::Cursor& m) { validate(m.state); },
                 [](const M::Input& m) { validate(m.input); },
                 [](const M::Viewport& m) { validate(m.request); },
                 [](const M::SelectDisplay& m) { requireRule(m.displayID != 0); },
                 [](const M::Status& m) { validate(m.status); },
                 [](const M::SessionState& m) { validate(m.state); },
                 [](const M::DictationStatus& m) { validate(m.status); },
                 [](const M::TextRequest& m) { validate(m.request); },
                 [](const M::TextResult& m) {
                   requireRule(m.result.message.size() <= kMaxMessageTextBytes);
                 },
                 [](const M::AppCatalog& m) { validate(m.catalog); },
                 [](const M::RequestAppIcon& m) { requireRule(isValidBundleID(m.bundleID)); },
                 [](const M::AppIcon& m) { validate(m.icon); },
                 [](const M::VideoFrame& m) { validate(m.frame); },
                 [](const M::FrameReceipt& m) { requireRule(m.receipt.sequence != 0); },
                 [](const M::CursorShape& m) { validate(m.shape); },
                 // takeOverSession, keyRequest, keyResult, requestAppCatalog, ping, pong,
                 // requestKeyFrame, setPivraOnly, macAction: no rules.
                 [](const auto&) {},
             },
             message.value);
}

}  // namespace kiv
