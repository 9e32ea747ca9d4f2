#pragma once

// Turns the model's and the update checker's change callbacks into one Qt
// signal. The first `onChange` call after an emission queues `changed()` for
// the Qt event loop, so every change made in one turn of the loop (one round of
// the session's loop, one user action) ends in a single `changed()`. The tray
// menu and the window connect to it and re-read what they show.
//
//   model.onChange(p) ─┐
//                      ├─(first since the last emission)─> queued ─> changed()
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
#include <memory>

#include "app/update/CompanionUpdateController.h"
#include "session/CompanionModel.h"

namespace kiv {

class ModelBinding : public QObject {
  Q_OBJECT

 public:
  // Either object may be null (then its changes are not followed).
  ModelBinding(const std::shared_ptr<CompanionModel>& model,
               const std::shared_ptr<CompanionUpdateController>& updates,
               QObject* parent = nullptr);
  ~ModelBinding() override;

 signals:
  void changed();

 private:
  void note();
  void emitChanged();

  std::weak_ptr<CompanionModel> model_;
  std::weak_ptr<CompanionUpdateController> updates_;
  bool queued_ = false;
};

}  // namespace kiv
