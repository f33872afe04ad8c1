#pragma once

#include "app/settings/EditStoreSheetModel.h"
#include "app/settings/StoreFormSheet.h"

#include <memory>

namespace folivar {

// The sheet that changes a store's name, tags and offline-only setting; it opens filled from
// the store as it was when chosen.
class EditStoreSheet : public StoreFormSheet {
public:
    EditStoreSheet(Gtk::Window* parent, std::shared_ptr<EditStoreSheetModel> model);

    EditStoreSheetModel& model() { return *model_; }

private:
    StoreForm& form() override { return model_->form(); }
    bool isActionEnabled() const override { return model_->isActionEnabled(); }
    void runAction() override { model_->saveChanges(); }
    void cancel() override { model_->cancel(); }

    std::shared_ptr<EditStoreSheetModel> model_;
};

}  // namespace folivar
