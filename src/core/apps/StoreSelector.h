#pragma once

#include <set>
#include <string>
#include <variant>
#include <vector>

namespace folivar {

// A parsed store selection expression: which stores a view may use. A plain value with four
// cases, in this order:
//   tags      the stores carrying at least one of the tags
//   storeIds  the stores with these ids
//   combined  the union of what the listed selectors select
//   all       every store
// Two selectors are equal when they are the same case with equal payloads (sets as sets, the
// list of `combined` element by element in order). Tags and ids compare as exact text.
class StoreSelector {
public:
    enum class Kind { tags, storeIds, combined, all };

    static StoreSelector tags(std::set<std::string> tags) { return StoreSelector(Tags{std::move(tags)}); }
    static StoreSelector storeIds(std::set<std::string> ids) { return StoreSelector(StoreIds{std::move(ids)}); }
    static StoreSelector combined(std::vector<StoreSelector> members) {
        return StoreSelector(Combined{std::move(members)});
    }
    static StoreSelector all() { return StoreSelector(All{}); }

    Kind kind() const { return static_cast<Kind>(payload_.index()); }

    // The payload of each case; null when the selector is of another case.
    const std::set<std::string>* tagSet() const;
    const std::set<std::string>* storeIdSet() const;
    const std::vector<StoreSelector>* members() const;

    friend bool operator==(const StoreSelector&, const StoreSelector&) = default;

private:
    struct Tags {
        std::set<std::string> tags;
        friend bool operator==(const Tags&, const Tags&) = default;
    };
    struct StoreIds {
        std::set<std::string> ids;
        friend bool operator==(const StoreIds&, const StoreIds&) = default;
    };
    struct Combined {
        std::vector<StoreSelector> members;
        friend bool operator==(const Combined&, const Combined&) = default;
    };
    struct All {
        friend bool operator==(const All&, const All&) = default;
    };
    using Payload = std::variant<Tags, StoreIds, Combined, All>;

    explicit StoreSelector(Payload payload) : payload_(std::move(payload)) {}

    Payload payload_;
};

}  // namespace folivar
