#pragma once

// The "This session" group: the display picker, the remote-input switch, the
// keep-awake switch, the paired-device summary, the phone-version hint and the
// caption. The picker writes on `activated` and the switches on `toggled` (so an
// assistive tool's Toggle action counts too); the refresh's own writes to them
// are silent, so a refresh never writes back.
//
// Thread: the GUI thread.

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>

#include "app/window/WindowContext.h"

namespace kiv {

class SessionSection : public QGroupBox {
  Q_OBJECT
 public:
  explicit SessionSection(WindowContext& context, QWidget* parent = nullptr);
  void refresh();

  QComboBox* displayPicker() const { return displayPicker_; }
  QCheckBox* remoteControlToggle() const { return remoteControl_; }
  QCheckBox* keepAwakeToggle() const { return keepAwake_; }
  QLabel* summary() const { return summary_; }
  QWidget* hintRow() const { return hintRow_; }
  QLabel* hint() const { return hint_; }

 private:
  WindowContext& context_;
  QComboBox* displayPicker_;
  QCheckBox* remoteControl_;
  QCheckBox* keepAwake_;
  QLabel* summary_;
  QWidget* hintRow_;
  QLabel* hint_;
};

}  // namespace kiv
