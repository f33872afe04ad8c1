/*
 * Connects the edit model to the shared store form. The appeared call fills the model's form, so
 * it has to come before showFields.
 */
#include "app/settings/EditStoreSheet.h"

namespace folivar {

EditStoreSheet::EditStoreSheet(Gtk::Window* parent, std::shared_ptr<EditStoreSheetModel> model)
    : StoreFormSheet(parent, {EditStoreSheetModel::title, EditStoreSheetModel::namePlaceholder,
                              EditStoreSheetModel::actionLabel, 300}),
      model_(std::move(model)) {
    set_name("edit-store-sheet");
    model_->changed().connect(sigc::mem_fun(*this, &EditStoreSheet::showState));
    model_->appeared();
    showFields();
}

}  // namespace folivar
