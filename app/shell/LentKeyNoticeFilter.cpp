/*
 * Returning true ends Qt's handling of the event; without `lent_`, or for other event types,
 * everything passes through uncounted.
 */
#include "app/shell/LentKeyNoticeFilter.h"

#include <QByteArray>

namespace kiv {

bool LentKeyNoticeFilter::nativeEventFilter(const QByteArray& eventType, void* message,
                                            qintptr* /*result*/) {
  if (!lent_ || eventType != QByteArrayLiteral("xcb_generic_event_t")) return false;
  if (!lent_->onlyLentKeysChanged(message)) return false;
  ++dropped_;
  return true;
}

}  // namespace kiv
