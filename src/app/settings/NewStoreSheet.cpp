/*
 * Connects the creation model to the shared store form. Unlike a sheet for an existing store, it
 * has nothing to load before showFields.
 */
#include "app/settings/NewStoreSheet.h"

namespace folivar {

NewStoreSheet::NewStoreSheet(Gtk::Window* parent, std::shared_ptr<NewStoreSheetModel> model)
    : StoreFormSheet(parent, {NewStoreSheetModel::title, NewStoreSheetModel::namePlaceholder,
                              NewStoreSheetModel::actionLabel, 310}),
      model_(std::move(model)) {
    set_name("new-store-sheet");
    model_->changed().connect(sigc::mem_fun(*this, &NewStoreSheet::showState));
    showFields();
}

}  // namespace folivar
