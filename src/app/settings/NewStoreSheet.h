/*
 * Supplies what StoreFormSheet asks of a concrete sheet by forwarding it to the model, so the
 * sheet holds no form state itself.
 */
#pragma once

#include "app/settings/NewStoreSheetModel.h"
#include "app/settings/StoreFormSheet.h"

#include <memory>

namespace folivar {

// The sheet that creates a store; it always opens empty.
class NewStoreSheet : public StoreFormSheet {
public:
    NewStoreSheet(Gtk::Window* parent, std::shared_ptr<NewStoreSheetModel> model);

    NewStoreSheetModel& model() { return *model_; }

private:
    StoreForm& form() override { return model_->form(); }
    bool isActionEnabled() const override { return model_->isActionEnabled(); }
    void runAction() override { model_->createStore(); }
    void cancel() override { model_->cancel(); }

    // Shared, because a running creation also holds the model and may outlast the sheet.
    std::shared_ptr<NewStoreSheetModel> model_;
};

}  // namespace folivar
