#include "app/shell/ModelBinding.h"

#include <QPointer>

namespace kiv {

namespace {

// The handler installed in an `onChange` field; named so the destructor can
// tell its own handler from a later binding's.
template <typename Property>
struct Forward {
  ModelBinding* owner;
  QPointer<ModelBinding> alive;
  void (*note)(ModelBinding&);
  void operator()(Property) const {
    if (alive) note(*alive);
  }
};

}  // namespace

ModelBinding::ModelBinding(const std::shared_ptr<CompanionModel>& model,
                           const std::shared_ptr<CompanionUpdateController>& updates,
                           QObject* parent)
    : QObject(parent), model_(model), updates_(updates) {
  const auto note = [](ModelBinding& b) { b.note(); };
  if (model) model->onChange = Forward<CompanionModel::Property>{this, this, note};
  if (updates) updates->onChange = Forward<CompanionUpdateController::Property>{this, this, note};
}

ModelBinding::~ModelBinding() {
  // Clears only this binding's handlers; a later binding's stay in place.
  if (auto model = model_.lock()) {
    auto* f = model->onChange.target<Forward<CompanionModel::Property>>();
    if (f && f->owner == this) model->onChange = nullptr;
  }
  if (auto updates = updates_.lock()) {
    auto* f = updates->onChange.target<Forward<CompanionUpdateController::Property>>();
    if (f && f->owner == this) updates->onChange = nullptr;
  }
}

void ModelBinding::note() {
  if (queued_) return;
  queued_ = true;
  QMetaObject::invokeMethod(this, &ModelBinding::emitChanged, Qt::QueuedConnection);
}

void ModelBinding::emitChanged() {
  queued_ = false;
  emit changed();
}

}  // namespace kiv
