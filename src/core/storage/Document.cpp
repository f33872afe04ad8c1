#include "core/storage/Document.h"

#include "core/json/JSONTextWriter.h"
#include "core/storage/DocumentError.h"
#include "crdt/sync/Sync.h"
#include "platform/AtomicFile.h"
#include "platform/Base64.h"
#include "platform/Log.h"

#include <algorithm>
#include <limits>
#include <set>
#include <type_traits>

namespace folivar {
namespace {

constexpr const char* kValueKey = "value";

// Reading. `Reader` is the document itself or a view of it as of some heads; both offer the
// same read operations. A read that finds nothing leaves the member or element out.
template <class Reader>
std::optional<JSONValue> crdtToJSON(const Reader& reader, const crdt::Value& value, int depth);

JSONValue scalarToJSON(const crdt::Value& value) {
    return std::visit(
        [](const auto& scalar) -> JSONValue {
            using T = std::decay_t<decltype(scalar)>;
            if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, double> ||
                          std::is_same_v<T, std::string>) {
                return JSONValue(scalar);
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                // Values above the signed range have no defined form; JSONValue makes them a double.
                return JSONValue(scalar);
            } else if constexpr (std::is_same_v<T, crdt::Counter>) {
                return JSONValue(scalar.value);
            } else if constexpr (std::is_same_v<T, crdt::Timestamp>) {
                return JSONValue(scalar.millis);
            } else if constexpr (std::is_same_v<T, crdt::Bytes>) {
                return JSONValue(Base64::encode(scalar));
            } else {
                return JSONValue(nullptr);  // null, and kinds this engine does not know
            }
        },
        value);
}

// Members and elements are converted as the engine walks them: a large list is never held
// twice (engine values, then JSON values) while it is read.
template <class Reader>
JSONValue mapToJSON(const Reader& reader, const crdt::ObjId& map, int depth) {
    JSONObject object;
    reader.forEachEntry(map, [&](const std::string& name, const crdt::Value& member) {
        // The engine gives the members in key order, so each goes at the end.
        if (auto converted = crdtToJSON(reader, member, depth + 1)) {
            object.emplace_hint(object.end(), name, std::move(*converted));
        }
    });
    return object;
}

template <class Reader>
JSONValue listToJSON(const Reader& reader, const crdt::ObjId& list, int depth) {
    JSONArray array;
    array.reserve(reader.length(list));
    reader.forEachValue(list, [&](const crdt::Value& element) {
        if (auto converted = crdtToJSON(reader, element, depth + 1)) array.push_back(std::move(*converted));
    });
    return array;
}

template <class Reader>
std::optional<JSONValue> crdtToJSON(const Reader& reader, const crdt::Value& value, int depth) {
    const auto* object = std::get_if<crdt::ObjRef>(&value);
    if (!object) return scalarToJSON(value);
    // A document from a peer may nest deeper than a JSONValue may (its recursive operations
    // would run out of stack); such parts read as null.
    if (depth >= JSONValue::kMaxDepth) return JSONValue(nullptr);
    switch (object->type) {
        case crdt::ObjType::Map:
        case crdt::ObjType::Table: return mapToJSON(reader, object->id, depth);
        case crdt::ObjType::List: return listToJSON(reader, object->id, depth);
        case crdt::ObjType::Text: return JSONValue(reader.text(object->id));
    }
    return std::nullopt;
}

template <class Reader>
std::optional<JSONValue> readRootValue(const Reader& reader) {
    try {
        auto value = reader.get(crdt::ObjId::root(), kValueKey);
        if (!value) return std::nullopt;
        return crdtToJSON(reader, *value, 0);
    } catch (const crdt::CrdtError&) {
        return std::nullopt;
    }
}

// Whether crdtToJSON gives `value` a JSON form (it leaves out objects of kinds it does not know).
bool hasJSONForm(const crdt::Value& value) {
    const auto* object = std::get_if<crdt::ObjRef>(&value);
    if (!object) return true;
    switch (object->type) {
        case crdt::ObjType::Map:
        case crdt::ObjType::Table:
        case crdt::ObjType::List:
        case crdt::ObjType::Text: return true;
    }
    return false;
}

// Writing as JSON text: the same text as crdtToJSON(...)->encode(), without the JSONValue.
void writeText(JSONTextWriter& out, const crdt::Document& doc, const crdt::Value& value, int depth) {
    // A text is written from where the engine keeps it, not copied into a JSONValue first.
    if (const auto* text = std::get_if<std::string>(&value)) return out.string(*text);
    const auto* object = std::get_if<crdt::ObjRef>(&value);
    if (!object) return out.value(scalarToJSON(value));
    if (depth >= JSONValue::kMaxDepth) return out.null();
    switch (object->type) {
        case crdt::ObjType::Map:
        case crdt::ObjType::Table:
            out.beginObject();
            doc.forEachEntry(object->id, [&](const std::string& name, const crdt::Value& member) {
                if (!hasJSONForm(member)) return;
                out.key(name);
                writeText(out, doc, member, depth + 1);
            });
            return out.endObject();
        case crdt::ObjType::List:
            out.beginArray();
            doc.forEachValue(object->id, [&](const crdt::Value& element) {
                if (hasJSONForm(element)) writeText(out, doc, element, depth + 1);
            });
            return out.endArray();
        case crdt::ObjType::Text: return out.string(doc.text(object->id));
    }
}

// The text of the "type" member of a map `value`, as IndexedValue::of() reads it from its JSON form.
std::optional<std::string> typeMemberText(const crdt::Document& doc, const crdt::Value& value) {
    const auto* object = std::get_if<crdt::ObjRef>(&value);
    if (!object || (object->type != crdt::ObjType::Map && object->type != crdt::ObjType::Table)) return std::nullopt;
    auto type = doc.get(object->id, "type");
    if (!type) return std::nullopt;
    if (const auto* typeObject = std::get_if<crdt::ObjRef>(&*type)) {
        if (typeObject->type == crdt::ObjType::Text) return doc.text(typeObject->id);
        return std::nullopt;
    }
    const JSONValue scalar = scalarToJSON(*type);
    if (const auto* text = scalar.stringValue()) return *text;
    return std::nullopt;
}

// Writing. Every write creates fresh scalars and objects; lists are filled by inserting each
// element at the next index. The value written is used up: its texts are moved into the
// document's scalars, so a large text is not held twice while it is written.
void setCRDTValue(crdt::Transaction& tx, const crdt::ObjId& list, std::size_t index, JSONValue& value);

crdt::Value takeScalar(JSONValue& value) {
    if (std::string* text = value.stringValue()) return std::move(*text);
    return std::visit(
        [](const auto& payload) -> crdt::Value {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
                return payload;
            } else {
                return crdt::Null{};  // null; texts are taken above and containers never get here
            }
        },
        value.storage());
}

void setCRDTValue(crdt::Transaction& tx, const crdt::ObjId& map, std::string_view key, JSONValue& value) {
    if (auto* array = value.arrayValue()) {
        auto list = tx.putObject(map, key, crdt::ObjType::List);
        for (std::size_t i = 0; i < array->size(); ++i) setCRDTValue(tx, list, i, (*array)[i]);
    } else if (auto* object = value.objectValue()) {
        auto child = tx.putObject(map, key, crdt::ObjType::Map);
        for (auto& [name, member] : *object) setCRDTValue(tx, child, name, member);
    } else {
        tx.put(map, key, takeScalar(value));
    }
}

void setCRDTValue(crdt::Transaction& tx, const crdt::ObjId& list, std::size_t index, JSONValue& value) {
    if (auto* array = value.arrayValue()) {
        auto child = tx.insertObject(list, index, crdt::ObjType::List);
        for (std::size_t i = 0; i < array->size(); ++i) setCRDTValue(tx, child, i, (*array)[i]);
    } else if (auto* object = value.objectValue()) {
        auto child = tx.insertObject(list, index, crdt::ObjType::Map);
        for (auto& [name, member] : *object) setCRDTValue(tx, child, name, member);
    } else {
        tx.insert(list, index, takeScalar(value));
    }
}

// A change's time in seconds, as its author wrote it; kept within what a Timestamp can hold.
Timestamp changeTime(std::int64_t secondsSince1970) {
    constexpr std::int64_t limit = std::chrono::duration_cast<std::chrono::seconds>(Timestamp::duration::max()).count();
    return Timestamp(std::chrono::seconds(std::clamp(secondsSince1970, -limit, limit)));
}

std::vector<std::string> hexHeads(const std::vector<crdt::ChangeHash>& heads) {
    std::vector<std::string> hex;
    hex.reserve(heads.size());
    for (const auto& head : heads) hex.push_back(head.hex());
    return hex;
}

// heads() comes sorted, so equal sets are equal vectors.
const char* changedText(const std::vector<crdt::ChangeHash>& before, const std::vector<crdt::ChangeHash>& after) {
    return before == after ? "false" : "true";
}

}  // namespace

Document::Document(std::string key, std::filesystem::path fileURL)
    : fileURL_(std::move(fileURL)), key_(std::move(key)) {}

Document::Document(std::string key, std::filesystem::path fileURL, crdt::ByteView data)
    : doc_(crdt::Document::load(data)), fileURL_(std::move(fileURL)), key_(std::move(key)) {}

Task<std::optional<JSONValue>> Document::getValue() { co_return value(); }

std::optional<JSONValue> Document::value() const { return readRootValue(doc_); }

std::optional<IndexedValue> Document::indexedValue() const {
    std::optional<crdt::Value> root;
    IndexedValue indexed;
    try {
        root = doc_.get(crdt::ObjId::root(), kValueKey);
        if (!root || !hasJSONForm(*root)) return std::nullopt;
        indexed.type = typeMemberText(doc_, *root);
        JSONTextWriter writer(indexed.data);
        writeText(writer, doc_, *root, 0);
    } catch (const crdt::CrdtError&) {
        return std::nullopt;
    }
    return indexed;
}

void Document::writeValue(JSONValue value) {
    auto tx = doc_.transaction();
    // A failure part-way leaves the transaction to commit what was written before it.
    setCRDTValue(tx, crdt::ObjId::root(), kValueKey, value);
    tx.commit();
}

Task<void> Document::setValue(JSONValue value) {
    writeValue(std::move(value));
    isDirty_ = true;
    co_return;
}

Task<void> Document::save() {
    AtomicFile::write(fileURL_, doc_.save(), keyAttribute());
    isDirty_ = false;
    co_return;
}

Task<void> Document::saveIfNeeded() {
    if (isDirty_) co_await save();
}

Task<crdt::Bytes> Document::getData() { co_return doc_.save(); }

Task<std::vector<std::string>> Document::getHeads() { co_return hexHeads(doc_.heads()); }

Task<void> Document::initSyncState() {
    syncState_.emplace();
    co_return;
}

Task<std::optional<crdt::Bytes>> Document::generateSyncMessage() {
    if (!syncState_) syncState_.emplace();
    co_return crdt::generateSyncMessage(doc_, *syncState_);
}

Task<bool> Document::receiveSyncMessage(crdt::Bytes message) {
    if (!syncState_) syncState_.emplace();
    const auto before = doc_.heads();
    log(kTag, "receiveSyncMessage: " + std::to_string(message.size()) + " bytes, heads before: " +
                  std::to_string(before.size()));
    crdt::receiveSyncMessage(doc_, *syncState_, message);
    const auto after = doc_.heads();
    log(kTag, "receiveSyncMessage: heads after: " + std::to_string(after.size()) + ", changed: " +
                  changedText(before, after));
    co_return before != after;
}

Task<bool> Document::merge(crdt::Bytes data) {
    const auto before = doc_.heads();
    auto remote = crdt::Document::load(data);
    log(kTag, "merge: " + std::to_string(data.size()) + " bytes, local heads: " + std::to_string(before.size()) +
                  ", remote heads: " + std::to_string(remote.heads().size()));
    doc_.merge(remote);
    const auto after = doc_.heads();
    log(kTag, "merge: heads after: " + std::to_string(after.size()) + ", changed: " + changedText(before, after));
    co_return before != after;
}

Task<bool> Document::applyEncodedChanges(crdt::Bytes changes) {
    const auto before = doc_.heads();
    log(kTag, "applyEncodedChanges: " + std::to_string(changes.size()) + " bytes, heads before: " +
                  std::to_string(before.size()));
    doc_.applyChanges(crdt::ByteView(changes));
    const auto after = doc_.heads();
    log(kTag, "applyEncodedChanges: heads after: " + std::to_string(after.size()) + ", changed: " +
                  changedText(before, after));
    co_return before != after;
}

Task<std::vector<Document::HistoryEntry>> Document::getHistory() {
    std::vector<HistoryEntry> history;
    for (const auto& change : doc_.changes()) {
        history.push_back({change.hash.hex(), changeTime(change.time), change.message});
    }
    co_return history;
}

std::optional<JSONValue> Document::valueAt(const std::string& hash) const {
    for (const auto& change : doc_.changes()) {
        if (change.hash.hex() != hash) continue;
        const crdt::ChangeHash heads[] = {change.hash};
        return readRootValue(doc_.view(heads));
    }
    return std::nullopt;
}

Task<std::optional<JSONValue>> Document::getValueAt(std::string hash) { co_return valueAt(hash); }

Task<void> Document::revertTo(std::string hash) {
    auto value = valueAt(hash);
    if (!value) throw DocumentError::changeNotFound(hash);
    writeValue(std::move(*value));
    isDirty_ = true;
    co_return;
}

Task<void> Document::discardChanges(std::vector<crdt::ChangeHash> changes) {
    std::set<crdt::ChangeHash> dropped;
    for (const auto& hash : changes) {
        if (doc_.hasChange(hash)) dropped.insert(hash);
    }
    if (dropped.empty()) co_return;
    crdt::Bytes kept;
    // In application order a change comes after its dependencies, so one built on a dropped
    // change is met after it and dropped too; the rest load again without waiting.
    for (const auto& change : doc_.changes()) {
        const bool builtOnDropped =
            std::any_of(change.deps.begin(), change.deps.end(), [&](const auto& dep) { return dropped.contains(dep); });
        if (dropped.contains(change.hash) || builtOnDropped) {
            dropped.insert(change.hash);
            continue;
        }
        const auto chunk = doc_.encodedChange(change.hash);
        if (chunk) kept.insert(kept.end(), chunk->begin(), chunk->end());
    }
    doc_ = crdt::Document::load(kept);
    isDirty_ = true;
}

}  // namespace folivar
