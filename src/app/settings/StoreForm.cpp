#include "app/settings/StoreForm.h"

#include "core/apps/StoreSelectionDSL.h"

namespace folivar {

std::string StoreForm::trimmedName() const { return trimBlanks(name); }

std::string StoreForm::trimBlanks(std::string_view text) {
    // Store selections and store forms share one notion of a blank.
    return std::string(StoreSelectionDSL::trimBlanks(text));
}

std::set<std::string> StoreForm::tagsFromText(std::string_view text) {
    std::set<std::string> tags;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        std::string tag = trimBlanks(text.substr(start, comma - start));
        // Only one "#" goes, and what follows it is kept as typed.
        if (tag.starts_with('#')) tag.erase(0, 1);
        if (!tag.empty()) tags.insert(std::move(tag));
        start = comma + 1;
    }
    return tags;
}

std::string StoreForm::textFromTags(const std::set<std::string>& tags) {
    std::string text;
    for (const std::string& tag : tags) {
        if (!text.empty()) text += ", ";
        text += tag;
    }
    return text;
}

}  // namespace folivar
