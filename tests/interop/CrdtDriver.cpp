// A line-oriented driver for the crdt engine, so tests in Node can put it side by side with the
// reference implementation. One JSON request per input line, one JSON reply per output line.
#include "crdt/Document.h"

#include <boost/json.hpp>

#include <algorithm>
#include <iostream>
#include <map>
#include <string>

namespace json = boost::json;
using namespace crdt;

namespace {

// Documents live here between requests, under the ids handed to the client. Inserting into a
// std::map leaves references to other entries valid, so the reference that handle() holds survives
// an insertion.
std::map<std::int64_t, Document> documents;
// Only ever increases, so the id of a freed document is not given to a later one.
std::int64_t nextId = 1;

// Expects an even number of hex digits without separators; a trailing single digit is ignored.
// Setting bit 0x20 folds upper case to lower case, so 'F' and 'f' both give 15, and "2f" becomes 2
// * 16 + 15 = 47.
Bytes fromHex(std::string_view hex) {
    Bytes out;
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(digit(hex[i]) * 16 + digit(hex[i + 1])));
    }
    return out;
}

std::string toHex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

json::array hashes(const std::vector<ChangeHash>& list) {
    json::array out;
    for (const auto& hash : list) out.emplace_back(hash.hex());
    return out;
}

std::vector<ChangeHash> parseHashes(const json::value& value) {
    std::vector<ChangeHash> out;
    for (const auto& item : value.as_array()) out.push_back(*ChangeHash::fromHex(item.as_string()));
    return out;
}

// The document's value in the tagged form the Node side also produces.
template <typename Reader>
json::value toJson(const Reader& reader, const Document& doc, const Value& value) {
    // Reader is a Document for the current state or a View for a past one; the recursion is the
    // same for both. Null and booleans stay plain JSON, while other scalars get a one-member
    // object naming their type, so that int 1, uint 1 and counter 1 remain distinguishable.
    return std::visit(
        [&](const auto& v) -> json::value {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Null>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, bool>) {
                return v;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                // 64-bit integers travel as decimal strings because a JavaScript number is exact
                // only up to 2^53: 9007199254740993 would arrive as 9007199254740992.
                return json::object{{"int", std::to_string(v)}};
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                return json::object{{"uint", std::to_string(v)}};
            } else if constexpr (std::is_same_v<T, double>) {
                return json::object{{"f64", v}};
            } else if constexpr (std::is_same_v<T, std::string>) {
                return json::object{{"str", v}};
            } else if constexpr (std::is_same_v<T, Bytes>) {
                return json::object{{"bytes", toHex(v)}};
            } else if constexpr (std::is_same_v<T, Counter>) {
                return json::object{{"counter", std::to_string(v.value)}};
            } else if constexpr (std::is_same_v<T, Timestamp>) {
                return json::object{{"ts", std::to_string(v.millis)}};
            } else if constexpr (std::is_same_v<T, Unknown>) {
                return json::object{{"unknown", toHex(v.bytes)}};
            } else {
                // The remaining alternative refers to a nested object. Text is read as one string,
                // lists by index and maps by key, the latter two recursing for each element.
                if (v.type == ObjType::Text) return json::object{{"text", reader.text(v.id)}};
                if (v.type == ObjType::List) {
                    json::array out;
                    std::size_t length = reader.length(v.id);
                    for (std::size_t i = 0; i < length; ++i) {
                        auto item = reader.get(v.id, i);
                        // An empty result still fills its slot with a marker, so later elements
                        // keep their positions in the comparison.
                        out.push_back(item ? toJson(reader, doc, *item) : json::value("<unreadable>"));
                    }
                    return out;
                }
                json::object out;
                for (const auto& key : reader.keys(v.id)) {
                    auto item = reader.get(v.id, key);
                    out[key] = item ? toJson(reader, doc, *item) : json::value("<unreadable>");
                }
                return out;
            }
        },
        value);
}

// Reads back the scalar forms that toJson writes, except "unknown", which has no branch and
// throws. A bare JSON string or number is refused too, since as_object() throws: the text a must
// be sent as {"str": "a"}.
Value parseScalar(const json::value& value) {
    if (value.is_null()) return Null{};
    if (value.is_bool()) return value.as_bool();
    const auto& object = value.as_object();
    if (auto* v = object.if_contains("int")) return static_cast<std::int64_t>(std::stoll(std::string(v->as_string())));
    if (auto* v = object.if_contains("uint")) return static_cast<std::uint64_t>(std::stoull(std::string(v->as_string())));
    if (auto* v = object.if_contains("f64")) return v->to_number<double>();
    if (auto* v = object.if_contains("str")) return std::string(v->as_string());
    if (auto* v = object.if_contains("bytes")) return fromHex(v->as_string());
    if (auto* v = object.if_contains("counter")) return Counter{std::stoll(std::string(v->as_string()))};
    if (auto* v = object.if_contains("ts")) return Timestamp{std::stoll(std::string(v->as_string()))};
    throw std::runtime_error("unknown scalar " + json::serialize(value));
}

// Walks from the root, one object per step: a string step is a map key, a number step a list
// index. An empty path gives the root itself. A step that finds nothing, or finds a scalar,
// throws.
ObjId resolve(const Document& doc, const json::array& path) {
    ObjId obj = ObjId::root();
    for (const auto& step : path) {
        auto value = step.is_string() ? doc.get(obj, std::string_view(step.as_string()))
                                      : doc.get(obj, static_cast<std::size_t>(step.to_number<std::int64_t>()));
        if (!value || !std::holds_alternative<ObjRef>(*value)) throw std::runtime_error("path is not an object");
        obj = std::get<ObjRef>(*value).id;
    }
    return obj;
}

// Writes a (possibly nested) tagged value the way the reference does: an object is created
// empty, all its members are written (nested objects again created empty), then each nested
// object is filled in turn.
using Deferred = std::vector<std::pair<ObjId, const json::value*>>;
// Declared ahead because fillAll and fill call each other.
void fill(Transaction& tx, const ObjId& obj, const json::value& value);

// Tells nested objects from scalars by their tag and returns the type to create along with its
// contents. The pointer refers into the parsed request, which must therefore outlive any Deferred
// list that stores it.
std::optional<std::pair<ObjType, const json::value*>> objectValue(const json::value& value) {
    if (!value.is_object()) return std::nullopt;
    const auto& object = value.as_object();
    if (auto* v = object.if_contains("map")) return std::pair{ObjType::Map, v};
    if (auto* v = object.if_contains("list")) return std::pair{ObjType::List, v};
    if (auto* v = object.if_contains("newText")) return std::pair{ObjType::Text, v};
    return std::nullopt;
}

// A nested object is only created here; its id and contents go to later, and the caller must run
// fillAll once the siblings are written. Filling it on the spot would change the order of the
// operations.
void putValue(Transaction& tx, const ObjId& obj, std::string_view key, const json::value& value, Deferred& later) {
    if (auto object = objectValue(value)) {
        later.emplace_back(tx.putObject(obj, key, object->first), object->second);
    } else {
        tx.put(obj, key, parseScalar(value));
    }
}

void insertValue(Transaction& tx, const ObjId& obj, std::size_t index, const json::value& value, Deferred& later) {
    if (auto object = objectValue(value)) {
        later.emplace_back(tx.insertObject(obj, index, object->first), object->second);
    } else {
        tx.insert(obj, index, parseScalar(value));
    }
}

// Each entry is filled completely, including whatever is nested in it, before the next one starts.
// For a map with list a and integer b, the order is: create a, write b, then insert the items of
// a.
void fillAll(Transaction& tx, Deferred& later) {
    for (auto& [obj, value] : later) fill(tx, obj, *value);
}

// The JSON shape selects the kind of content: a string for text, an object for a map, an array for
// a list. The target is expected to be newly created and empty, since text and items are written
// from position 0.
void fill(Transaction& tx, const ObjId& obj, const json::value& value) {
    Deferred later;
    if (value.is_string()) {
        tx.splice(obj, 0, 0, value.as_string());
    } else if (value.is_object()) {
        // The reference writes the members of a new map in key order.
        std::vector<std::string> keys;
        // A json::object iterates in insertion order, so the keys are copied out and sorted first.
        for (const auto& member : value.as_object()) keys.emplace_back(member.key());
        std::sort(keys.begin(), keys.end());
        for (const auto& key : keys) putValue(tx, obj, key, value.as_object().at(key), later);
    } else {
        std::size_t index = 0;
        for (const auto& item : value.as_array()) insertValue(tx, obj, index++, item, later);
    }
    fillAll(tx, later);
}

// Performs one edit inside the caller's transaction. The presence of "key" selects a map member;
// without it, operations that can address either kind use "index".
void applyOp(Document& doc, Transaction& tx, const json::object& op) {
    std::string_view kind = op.at("op").as_string();
    ObjId obj = resolve(doc, op.at("path").as_array());
    const json::value* key = op.if_contains("key");
    // Evaluated only where an operation needs it, because at() throws when the request has no
    // "index".
    auto index = [&]() { return static_cast<std::size_t>(op.at("index").to_number<std::int64_t>()); };
    Deferred later;
    if (kind == "put") {
        if (key) {
            putValue(tx, obj, key->as_string(), op.at("value"), later);
        } else {
            // Writing by index takes scalars only: a tagged map, list or newText fails in
            // parseScalar.
            tx.put(obj, index(), parseScalar(op.at("value")));
        }
    } else if (kind == "insert") {
        insertValue(tx, obj, index(), op.at("value"), later);
    } else if (kind == "delete") {
        if (key) {
            tx.remove(obj, key->as_string());
        } else {
            tx.remove(obj, index());
        }
    } else if (kind == "inc") {
        auto by = op.at("by").to_number<std::int64_t>();
        if (key) {
            tx.increment(obj, key->as_string(), by);
        } else {
            tx.increment(obj, index(), by);
        }
    } else if (kind == "splice") {
        tx.splice(obj, index(), static_cast<std::size_t>(op.at("del").to_number<std::int64_t>()), op.at("text").as_string());
    } else {
        throw std::runtime_error("unknown op");
    }
    // Only put and insert can have queued nested objects; for the other operations the list is
    // empty.
    fillAll(tx, later);
}

// Runs one command and returns its reply without the "ok" member, which main adds. Failures leave
// as exceptions, so no command builds an error reply itself.
json::object handle(const json::object& request) {
    std::string_view cmd = request.at("cmd").as_string();
    auto docId = [&]() { return request.at("id").to_number<std::int64_t>(); };
    // Resolved before the command is examined. Requests without an id, such as create and load,
    // get a shared placeholder document; an id that is given but unknown throws whatever the
    // command is.
    auto& doc = [&]() -> Document& {
        static Document none;
        if (!request.contains("id")) return none;
        auto it = documents.find(docId());
        if (it == documents.end()) throw std::runtime_error("no such document");
        return it->second;
    }();
    if (cmd == "create") {
        std::int64_t id = nextId++;
        documents.emplace(id, Document(fromHex(request.at("actor").as_string())));
        return {{"id", id}};
    }
    if (cmd == "load") {
        Bytes bytes = fromHex(request.at("bytes").as_string());
        Document loaded = request.contains("actor") ? Document::load(bytes, fromHex(request.at("actor").as_string()))
                                                    : Document::load(bytes);
        // Taken only after loading has succeeded, so rejected bytes use up no id and leave no
        // entry behind.
        std::int64_t id = nextId++;
        documents.emplace(id, std::move(loaded));
        return {{"id", id}};
    }
    if (cmd == "fork") {
        Document copy = doc;
        // The copy needs its own actor id: if both documents went on editing under one actor,
        // different changes would claim the same place in that actor's history.
        copy.setActorId(fromHex(request.at("actor").as_string()));
        std::int64_t id = nextId++;
        documents.emplace(id, std::move(copy));
        return {{"id", id}};
    }
    if (cmd == "free") {
        // This ends the lifetime of the object doc refers to, so nothing may touch doc afterwards.
        documents.erase(docId());
        return {};
    }
    if (cmd == "save") return {{"bytes", toHex(doc.save())}};
    if (cmd == "heads") return {{"heads", hashes(doc.heads())}};
    if (cmd == "value") {
        // Wrapping the root as a map reference lets toJson treat the whole document like any
        // nested value.
        ObjRef root{ObjType::Map, ObjId::root()};
        if (request.contains("heads")) {
            auto heads = parseHashes(request.at("heads"));
            View view = doc.view(heads);
            return {{"value", toJson(view, doc, root)}};
        }
        return {{"value", toJson(doc, doc, root)}};
    }
    if (cmd == "change") {
        auto tx = doc.transaction();
        // All operations share one transaction and so form a single change. If one throws, commit
        // is not reached.
        for (const auto& op : request.at("ops").as_array()) applyOp(doc, tx, op.as_object());
        auto hash = tx.commit(request.at("time").to_number<std::int64_t>());
        // A commit without a resulting hash is reported as null, not as an error.
        if (!hash) return {{"hash", nullptr}};
        return {{"hash", hash->hex()}};
    }
    if (cmd == "type") {  // one change per edit: [index, deleteCount, text]
        // The path is resolved once, as the object id stays the same across edits. Each edit then
        // commits separately, so when a later one throws, the earlier ones remain in the document.
        ObjId obj = resolve(doc, request.at("path").as_array());
        auto time = request.at("time").to_number<std::int64_t>();
        for (const auto& item : request.at("edits").as_array()) {
            const auto& edit = item.as_array();
            auto tx = doc.transaction();
            tx.splice(obj, static_cast<std::size_t>(edit.at(0).to_number<std::int64_t>()),
                      static_cast<std::size_t>(edit.at(1).to_number<std::int64_t>()), edit.at(2).as_string());
            tx.commit(time);
        }
        return {{"heads", hashes(doc.heads())}};
    }
    if (cmd == "changes") {
        json::array out;
        for (const auto& change : doc.changes()) out.emplace_back(toHex(*doc.encodedChange(change.hash)));
        return {{"changes", out}};
    }
    if (cmd == "history") {
        json::array out;
        for (const auto& change : doc.changes()) {
            out.push_back(json::object{{"hash", change.hash.hex()},
                                       {"time", change.time},
                                       {"message", change.message ? json::value(*change.message) : json::value(nullptr)},
                                       {"deps", hashes(change.deps)}});
        }
        return {{"history", out}};
    }
    if (cmd == "apply") {
        // The encoded changes are joined in request order and handed over in one call, so the
        // engine receives them as one block.
        Bytes block;
        for (const auto& item : request.at("changes").as_array()) {
            Bytes bytes = fromHex(item.as_string());
            block.insert(block.end(), bytes.begin(), bytes.end());
        }
        doc.applyChanges(block);
        return {{"heads", hashes(doc.heads())}};
    }
    if (cmd == "merge") {
        // An unknown "other" makes at() throw, which the client sees as an ordinary error.
        doc.merge(documents.at(request.at("other").to_number<std::int64_t>()));
        return {{"heads", hashes(doc.heads())}};
    }
    if (cmd == "missingDeps") return {{"missing", hashes(doc.missingDeps({}))}};
    throw std::runtime_error("unknown command");
}

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    // Runs until input ends. A blank or malformed line fails in parse and still gets a reply,
    // which keeps requests and replies paired.
    while (std::getline(std::cin, line)) {
        json::object reply;
        try {
            reply = handle(json::parse(line).as_object());
            reply["ok"] = true;
        } catch (const CrdtError& error) {
            // Engine rejections get their own member, so a test can tell refused data from a bad
            // request or a driver failure, reported under "error".
            reply = {{"ok", false}, {"crdtError", error.what()}};
        } catch (const std::exception& error) {
            reply = {{"ok", false}, {"error", error.what()}};
        }
        // Serialized JSON escapes newlines inside strings, so the line break reliably ends the
        // reply. The flush delivers it at once to a client that waits for it before sending more.
        std::cout << json::serialize(reply) << '\n' << std::flush;
    }
}
