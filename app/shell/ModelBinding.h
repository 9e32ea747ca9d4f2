#pragma once

// Turns the model's and the update checker's change callbacks into one Qt
// signal. Each `onChange` call notes the property; the first one after an
// emission queues `changed()` for the Qt event loop, so every change made in one
// turn of the loop (one round of the session's loop, one user action) ends in a
// single `changed()`. The tray menu and the window connect to it and re-read
// what they show.
//
//   model.onChange(p) ─┐
//                      ├─> note p ─(first since the last emission)─> queued ─> changed()
//   updates.onChange(p)┘
//
// The binding takes over both `onChange` fields (a binding made later replaces
// this one's). Its handlers write nothing and hold the binding through a
// QPointer, so a binding deleted inside a callback is left alone; its destructor
// clears the fields it still owns.
//
// Thread: the Qt main thread, which is the session loop's thread. Lifetime: it
// holds the two objects weakly; either may go first.

#include <QObject>
#include <bitset>
#include <memory>

#include "app/update/CompanionUpdateController.h"
#include "session/CompanionModel.h"

namespace kiv {

class ModelBinding : public QObject {
  Q_OBJECT

 public:
  static constexpr std::size_t kUpdatePropertyCount = 5;

  // What changed since the previous `changed()`.
  struct Changes {
    std::bitset<CompanionModel::kPropertyCount> model;
    std::bitset<kUpdatePropertyCount> updates;

    bool has(CompanionModel::Property p) const { return model.test(static_cast<std::size_t>(p)); }
    bool has(CompanionUpdateController::Property p) const {
      return updates.test(static_cast<std::size_t>(p));
    }
    bool any() const { return model.any() || updates.any(); }
  };

  // Either object may be null (then its changes are not followed).
  ModelBinding(const std::shared_ptr<CompanionModel>& model,
               const std::shared_ptr<CompanionUpdateController>& updates,
               QObject* parent = nullptr);
  ~ModelBinding() override;

  // Valid inside a slot of `changed()`: the properties this emission covers.
  const Changes& lastChanges() const { return last_; }

 signals:
  void changed();

 private:
  void note(std::size_t index, bool fromModel);
  void emitChanged();

  std::weak_ptr<CompanionModel> model_;
  std::weak_ptr<CompanionUpdateController> updates_;
  Changes pending_;
  Changes last_;
  bool queued_ = false;
};

}  // namespace kiv
