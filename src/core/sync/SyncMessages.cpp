/*
 * Turns the sync messages of both directions into JSON text and back. decode parses the bytes into
 * a tree, picks the case by the "type" member and fills the record through readers that copy the
 * strings out, so the result does not depend on the tree. The readers carry a path beside each
 * value, which serves only the text of a thrown JSONDecodingError. encode goes the other way:
 * std::visit picks the writer overload for the alternative held, and the object it builds is
 * serialized. Relay records keep their type string and write it back, while client records get
 * theirs from the writer.
 */
#include "core/sync/SyncMessages.h"

#include "core/json/JSONValue.h"

#include <boost/json.hpp>

namespace folivar {
namespace {

namespace json = boost::json;

// ---- reading ----------------------------------------------------------------------------

[[noreturn]] void throwKeyNotFound(const std::string& path) {
    throw JSONDecodingError(JSONDecodingError::Kind::keyNotFound, path,
                            "No value associated with key \"" + path + "\"");
}

[[noreturn]] void throwTypeMismatch(const std::string& path, const char* expected, const json::value& found) {
    // Indexed by the numeric value of boost::json's kind: null, bool, int64, uint64, double,
    // string, array, object. The entries must keep that order; the three number kinds share one
    // name.
    static constexpr const char* kKindNames[] = {"null", "a boolean", "a number", "a number", "a number",
                                                 "a string", "an array", "an object"};
    // An empty path stands for the root value and drops the key part, as in: Expected an object
    // but found an array.
    throw JSONDecodingError(JSONDecodingError::Kind::typeMismatch, path,
                            std::string("Expected ") + expected + (path.empty() ? "" : " for key \"" + path + "\"") +
                                " but found " + kKindNames[static_cast<int>(found.kind())]);
}

// An empty parent adds no leading dot: "store" under the root stays "store", while "doc" under
// "changes[0]" becomes "changes[0].doc". Dots inside a key are not escaped, so a path is for
// reading, not for finding the member again.
std::string childPath(const std::string& parent, std::string_view key) {
    return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

std::string indexPath(const std::string& parent, std::size_t index) {
    return parent + "[" + std::to_string(index) + "]";
}

// On failure this overload of json::parse returns a null value, which the valid text "null" yields
// too. The error code must be tested before the tree is used, or broken text would surface as a
// type mismatch.
json::value parse(std::string_view bytes) {
    boost::system::error_code error;
    json::value root = json::parse(bytes, error);
    if (error) throw JSONDecodingError::malformedText(error.message());
    return root;
}

// The reference points into the object passed in, so the parsed tree must stay alive while it is
// used. A member that is present but null counts as found; the typed helpers then reject it.
const json::value& member(const json::object& object, const std::string& parent, std::string_view key) {
    const json::value* value = object.if_contains(key);
    if (!value) throwKeyNotFound(childPath(parent, key));
    return *value;
}

std::string asString(const json::value& value, const std::string& path) {
    const json::string* text = value.if_string();
    if (!text) throwTypeMismatch(path, "a string", value);
    return std::string(*text);
}

std::string readString(const json::object& object, const std::string& parent, std::string_view key) {
    return asString(member(object, parent, key), childPath(parent, key));
}

const json::array& asArray(const json::value& value, const std::string& path) {
    const json::array* array = value.if_array();
    if (!array) throwTypeMismatch(path, "an array", value);
    return *array;
}

const json::object& asObject(const json::value& value, const std::string& path) {
    const json::object* object = value.if_object();
    if (!object) throwTypeMismatch(path, "an object", value);
    return *object;
}

// Stops at the first element that is not a string and names it by index, as in "relayNeeds[1]". An
// empty array gives an empty list.
std::vector<std::string> asStrings(const json::value& value, const std::string& path) {
    std::vector<std::string> texts;
    const json::array& array = asArray(value, path);
    texts.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) texts.push_back(asString(array[i], indexPath(path, i)));
    return texts;
}

std::vector<std::string> readStrings(const json::object& object, std::string_view key) {
    return asStrings(member(object, "", key), std::string(key));
}

// The document key becomes part of the path, so a bad second hash of document "a" is reported as
// "heads.a[1]". A document with an empty array keeps its entry, with no hashes.
HeadsMap readHeads(const json::object& object, std::string_view key) {
    const std::string path(key);
    HeadsMap heads;
    for (const auto& [doc, hashes] : asObject(member(object, "", key), path))
        heads[std::string(doc)] = asStrings(hashes, childPath(path, doc));
    return heads;
}

// Element is filled by position, so its first two fields must be doc and data in that order;
// swapping the arguments would still compile. doc is read before data, so an element lacking both
// is reported for "doc".
template <class Element>
std::vector<Element> readDocChanges(const json::object& object, std::string_view key) {
    const std::string path(key);
    const json::array& array = asArray(member(object, "", key), path);
    std::vector<Element> changes;
    changes.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        const std::string elementPath = indexPath(path, i);
        const json::object& element = asObject(array[i], elementPath);
        std::string doc = readString(element, elementPath, "doc");
        std::string data = readString(element, elementPath, "data");
        changes.push_back(Element{std::move(doc), std::move(data)});
    }
    return changes;
}

// Being noreturn lets both decode functions end with this call instead of a return value.
[[noreturn]] void throwUnknownType(const std::string& type) {
    throw JSONDecodingError(JSONDecodingError::Kind::dataCorrupted, "type", "Unknown type: " + type);
}

// ---- writing ----------------------------------------------------------------------------

json::array stringsValue(const std::vector<std::string>& texts) {
    json::array array;
    array.reserve(texts.size());
    for (const std::string& text : texts) array.emplace_back(text);
    return array;
}

// Entries come out in the map's key order, so equal maps give the same text.
json::object headsValue(const HeadsMap& heads) {
    json::object object;
    for (const auto& [doc, hashes] : heads) object[doc] = stringsValue(hashes);
    return object;
}

template <class Element>
json::array docChangesValue(const std::vector<Element>& changes) {
    json::array array;
    array.reserve(changes.size());
    for (const Element& change : changes) array.emplace_back(json::object{{"doc", change.doc}, {"data", change.data}});
    return array;
}

// ---- relay message records ----------------------------------------------------------------

using Relay = SyncRelayMessage;

// One reader per case, in the order of the case table; the first whose "type" matches wins.
struct RelayCase {
    const char* type;
    Relay (*read)(const json::object&);
};

// Braced initializers run from left to right, so with several bad members the error names the
// first in field order. The type is read again because the record stores it.
Relay readSyncDiff(const json::object& o) {
    return {Relay::SyncDiffMessage{readString(o, "", "type"), readString(o, "", "store"), readStrings(o, "clientNeeds"),
                                   readStrings(o, "relayNeeds")}};
}
Relay readChanges(const json::object& o) {
    return {Relay::ChangesMessage{readString(o, "", "type"), readString(o, "", "store"),
                                  readDocChanges<Relay::DocChange>(o, "changes")}};
}
Relay readSyncComplete(const json::object& o) {
    return {Relay::SyncCompleteMessage{readString(o, "", "type"), readString(o, "", "store"), readHeads(o, "heads")}};
}
Relay readLiveChanges(const json::object& o) {
    return {Relay::LiveChangesMessage{readString(o, "", "type"), readString(o, "", "store"),
                                      readDocChanges<Relay::DocChange>(o, "changes")}};
}
// The elements have the same doc and data shape as in the change messages; just the member name
// differs.
Relay readLiveDocuments(const json::object& o) {
    return {Relay::LiveDocumentsMessage{readString(o, "", "type"), readString(o, "", "store"),
                                        readDocChanges<Relay::DocChange>(o, "documents")}};
}
Relay readLiveIncremental(const json::object& o) {
    return {Relay::LiveIncrementalMessage{readString(o, "", "type"), readString(o, "", "store"),
                                          readDocChanges<Relay::DocChange>(o, "changes")}};
}
Relay readLiveDeletions(const json::object& o) {
    return {Relay::LiveDeletionsMessage{readString(o, "", "type"), readString(o, "", "store"),
                                        readStrings(o, "deletions")}};
}

// decode accepts just the types listed here. A new alternative in the variant compiles without an
// entry, but its messages would be refused as an unknown type.
constexpr RelayCase kRelayCases[] = {
    {"sync_diff", readSyncDiff},         {"changes", readChanges},
    {"sync_complete", readSyncComplete}, {"live_changes", readLiveChanges},
    {"live_documents", readLiveDocuments}, {"live_incremental", readLiveIncremental},
    {"live_deletions", readLiveDeletions},
};

// std::visit needs an overload for each alternative, so a missing one fails to compile.
// boost::json objects keep insertion order, which makes the order of the pairs the order in the
// text. The type is written as stored, without comparing it to the alternative, so a record built
// by hand must carry the string of its own case to decode back to it.
struct RelayWriter {
    json::object operator()(const Relay::SyncDiffMessage& m) const {
        return {{"type", m.type}, {"store", m.store}, {"clientNeeds", stringsValue(m.clientNeeds)},
                {"relayNeeds", stringsValue(m.relayNeeds)}};
    }
    json::object operator()(const Relay::ChangesMessage& m) const {
        return {{"type", m.type}, {"store", m.store}, {"changes", docChangesValue(m.changes)}};
    }
    json::object operator()(const Relay::SyncCompleteMessage& m) const {
        return {{"type", m.type}, {"store", m.store}, {"heads", headsValue(m.heads)}};
    }
    json::object operator()(const Relay::LiveChangesMessage& m) const {
        return {{"type", m.type}, {"store", m.store}, {"changes", docChangesValue(m.changes)}};
    }
    json::object operator()(const Relay::LiveDocumentsMessage& m) const {
        return {{"type", m.type}, {"store", m.store}, {"documents", docChangesValue(m.documents)}};
    }
    json::object operator()(const Relay::LiveIncrementalMessage& m) const {
        return {{"type", m.type}, {"store", m.store}, {"changes", docChangesValue(m.changes)}};
    }
    json::object operator()(const Relay::LiveDeletionsMessage& m) const {
        return {{"type", m.type}, {"store", m.store}, {"deletions", stringsValue(m.deletions)}};
    }
};

// Client records have no type field, so the overload supplies it. These strings must match the
// ones SyncClientMessage::decode compares with.
struct ClientWriter {
    json::object operator()(const SyncClientMessage::SyncStartMessage& m) const {
        return {{"type", "sync_start"}, {"store", m.store}, {"heads", headsValue(m.heads)}};
    }
    json::object operator()(const SyncClientMessage::ChangesMessage& m) const {
        json::object object{{"type", "changes"}, {"store", m.store}, {"changes", docChangesValue(m.changes)}};
        // Tests presence, not content: a list that is set but empty is written as [] and decodes
        // as an empty list again.
        if (m.deletions) object["deletions"] = stringsValue(*m.deletions);
        return object;
    }
};

}  // namespace

std::string SyncClientMessage::encode() const { return json::serialize(std::visit(ClientWriter{}, message)); }

SyncClientMessage SyncClientMessage::decode(std::string_view bytes) {
    // root owns everything that object refers to, so it has to stay a local until the record is
    // built.
    const json::value root = parse(bytes);
    const json::object& object = asObject(root, "");
    const std::string type = readString(object, "", "type");
    if (type == "sync_start") return {SyncStartMessage{readString(object, "", "store"), readHeads(object, "heads")}};
    if (type == "changes") {
        ChangesMessage changes{readString(object, "", "store"),
                               readDocChanges<ChangesMessage::DocChange>(object, "changes"), std::nullopt};
        // An optional member may also be written as null.
        if (const json::value* deletions = object.if_contains("deletions"); deletions && !deletions->is_null())
            changes.deletions = asStrings(*deletions, "deletions");
        return {std::move(changes)};
    }
    throwUnknownType(type);
}

SyncRelayMessage SyncRelayMessage::decode(std::string_view bytes) {
    const json::value root = parse(bytes);
    const json::object& object = asObject(root, "");
    const std::string type = readString(object, "", "type");
    // The comparison is exact and case-sensitive, and the reader found gets the whole object.
    for (const RelayCase& relayCase : kRelayCases)
        if (type == relayCase.type) return relayCase.read(object);
    throwUnknownType(type);
}

std::string SyncRelayMessage::encode() const { return json::serialize(std::visit(RelayWriter{}, message)); }

}  // namespace folivar
