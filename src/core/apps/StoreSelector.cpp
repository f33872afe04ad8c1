/*
 * Each accessor asks the variant for one case and returns a pointer into the selector itself, so
 * the pointer must not be used after that selector is destroyed or reassigned.
 */
#include "core/apps/StoreSelector.h"

namespace folivar {

const std::set<std::string>* StoreSelector::tagSet() const {
    const auto* tags = std::get_if<Tags>(&payload_);
    return tags ? &tags->tags : nullptr;
}

const std::set<std::string>* StoreSelector::storeIdSet() const {
    const auto* ids = std::get_if<StoreIds>(&payload_);
    return ids ? &ids->ids : nullptr;
}

const std::vector<StoreSelector>* StoreSelector::members() const {
    const auto* combined = std::get_if<Combined>(&payload_);
    return combined ? &combined->members : nullptr;
}

}  // namespace folivar
