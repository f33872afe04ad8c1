/*
 * Works out, from plain data alone, what becomes of the versions of one document file. decide()
 * first gathers the candidates and marks for removal the leftovers that cannot matter any more,
 * then has valueOf() choose the version that ends under the file's name, and last gives the others
 * an action relative to that choice. Versions are named by their index in found.versions, and the
 * returned actions use the same indexes.
 */
#include "core/storage/KeyRecovery.h"

namespace folivar {

std::vector<KeyRecovery::Action> KeyRecovery::decide(const Found& found) {
    const auto& versions = found.versions;
    std::vector<Action> actions(versions.size(), Action::keep);
    std::optional<std::size_t> inPlace;
    for (std::size_t i = 0; i < versions.size(); ++i) {
        if (versions[i].place == Version::Place::inPlace) inPlace = i;
    }
    std::vector<std::size_t> candidates;
    // A damaged file in place is a candidate too. As its history is unknown, containsAll() then
    // fails for every candidate.
    if (inPlace && !versions[*inPlace].refused) candidates.push_back(*inPlace);
    for (std::size_t i = 0; i < versions.size(); ++i) {
        const Version& version = versions[i];
        if (i == inPlace) continue;
        // A missing row also compares unequal, so with trusted rows a deletion's file passes only
        // while the row still holds exactly its heads.
        const bool deletionCommitted =
            version.place == Version::Place::deleted && found.rowsTrusted && found.rowHeads != version.heads;
        if (version.sameFileAsInPlace || !version.readable || version.refused || deletionCommitted) {
            actions[i] = Action::remove;
        } else {
            candidates.push_back(i);
        }
    }

    const auto value = valueOf(found, inPlace, candidates);
    const bool placeHeld = inPlace && !versions[*inPlace].refused;
    if (value) actions[*value] = value == inPlace ? Action::keep : Action::putInPlace;
    for (std::size_t i = 0; i < versions.size(); ++i) {
        if (i == value || (actions[i] == Action::remove && i != inPlace)) continue;
        const Version& version = versions[i];
        if (value && version.readable && versions[*value].readable && found.contains[*value][i]) {
            actions[i] = Action::remove;
        } else if (i == inPlace && version.refused) {
            actions[i] = value || !found.rowHeads ? Action::remove : Action::keepAside;
        } else if (i == inPlace && value) {
            actions[i] = version.readable ? Action::remove : Action::keepAside;
        } else if (i == inPlace) {
            actions[i] = Action::keep;
        } else if (found.rowsTrusted && !placeHeld && (value || !found.rowHeads)) {
            // Example: one kept version with heads "a1", rows trusted, nothing in place. A row
            // with "a1" makes it the value, no row removes it here, and a row with "b2" leaves no
            // value, so it is kept aside.
            actions[i] = Action::remove;
        } else {
            actions[i] = Action::keepAside;
        }
    }
    return actions;
}

std::optional<std::size_t> KeyRecovery::valueOf(const Found& found, std::optional<std::size_t> inPlace,
                                                const std::vector<std::size_t>& candidates) {
    const auto& versions = found.versions;
    const bool placeHeld = inPlace && !versions[*inPlace].refused;
    // The candidates begin with the one in place, which so wins a tie.
    for (std::size_t candidate : candidates) {
        if (!containsAll(found, candidate, candidates)) continue;
        // Nothing in place: a deletion or a new key's write may have come after it. A refused
        // file in place is no such thing, and gives its place.
        if (inPlace) return candidate;
        // Leaves only the loop: the row's heads below may still choose a version.
        break;
    }
    if (found.rowsTrusted && found.rowHeads) {
        for (std::size_t candidate : candidates) {
            if (versions[candidate].readable && versions[candidate].heads == *found.rowHeads) return candidate;
        }
    }
    if (placeHeld) return inPlace;
    return std::nullopt;
}

// True for a lone readable candidate; one unreadable candidate makes it false, as its changes
// cannot be compared.
bool KeyRecovery::containsAll(const Found& found, std::size_t version, const std::vector<std::size_t>& candidates) {
    if (!found.versions[version].readable) return false;
    for (std::size_t other : candidates) {
        if (other == version) continue;
        if (!found.versions[other].readable || !found.contains[version][other]) return false;
    }
    return true;
}

}  // namespace folivar
