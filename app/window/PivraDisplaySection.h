#pragma once

// The "Pivra Display" group: the virtual display's switch, its size picker,
// the Pivra-only switch, the darkening switch with its caption, the last
// problem, and the description (or, where no virtual display can be made, the
// sentence saying so). Every control writes the model only on the user's
// change (`toggled` or `activated`); what a change sets off is the model's.
//
// Thread: the GUI thread.

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>

#include "app/window/WindowContext.h"

namespace kiv {

class PivraDisplaySection : public QGroupBox {
  Q_OBJECT
 public:
  static constexpr const char* kUnsupported =
      "This X server can\u2019t create the Pivra Display: it needs RandR 1.5 and a screen that can "
      "be enlarged.";

  explicit PivraDisplaySection(WindowContext& context, QWidget* parent = nullptr);
  void refresh();

  QCheckBox* displayToggle() const { return display_; }
  QComboBox* sizePicker() const { return size_; }
  QCheckBox* pivraOnlyToggle() const { return pivraOnly_; }
  QCheckBox* darkenToggle() const { return darken_; }
  QWidget* messageRow() const { return messageRow_; }
  QLabel* message() const { return message_; }
  QLabel* description() const { return description_; }

 private:
  WindowContext& context_;
  QCheckBox* display_;
  QComboBox* size_;
  QCheckBox* pivraOnly_;
  QCheckBox* darken_;
  QWidget* messageRow_;
  QLabel* message_;
  QLabel* description_;
};

}  // namespace kiv
