#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace folivar {

// The form the new-store and edit-store sheets share: what the user typed, and the rules that
// turn it into a store's name and tags. Blanks are the tab and the Unicode space separators;
// line breaks are not blanks.
struct StoreForm {
    std::string name;
    std::string tagsText;
    bool isOfflineOnly = false;
    // The red caption under the form after a failed write.
    std::optional<std::string> errorMessage;

    std::string trimmedName() const;
    std::set<std::string> tags() const { return tagsFromText(tagsText); }

    static std::string trimBlanks(std::string_view text);
    // Comma-separated segments, each trimmed and without one leading "#"; empty ones dropped,
    // duplicates collapsed, letter case kept.
    static std::set<std::string> tagsFromText(std::string_view text);
    // The tags as the form shows them: joined with ", " in the set's order.
    static std::string textFromTags(const std::set<std::string>& tags);
};

}  // namespace folivar
