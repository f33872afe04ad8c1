#pragma once

#include "app/StoreSyncStatus.h"
#include "core/storage/StoreMetadata.h"

#include <gtkmm/box.h>

#include <cstdint>

namespace folivar {

// One store of the settings page's list as a card: folder icon, name and badge; the tags line;
// the item count and creation date. Shows what it is given and nothing else.
class StoreRowView : public Gtk::Box {
public:
    StoreRowView(const StoreMetadata& store, std::int64_t itemCount, const StoreSyncStatus& syncStatus);
};

// The sync state of a store that is not offline-only: a coloured dot and its label.
class SyncStatusBadge : public Gtk::Box {
public:
    explicit SyncStatusBadge(const StoreSyncStatus& status);
};

// Marks an offline-only store.
class LocalOnlyBadge : public Gtk::Box {
public:
    LocalOnlyBadge();
};

}  // namespace folivar
