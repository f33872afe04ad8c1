#pragma once

#include "crdt/Bytes.h"
#include "crdt/ChangeHash.h"
#include "crdt/CrdtError.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace crdt {

class OpSet;

// The author of changes: an arbitrary byte string (16 random bytes for a new document).
using ActorId = Bytes;

enum class ObjType : std::uint8_t { Map, List, Text, Table };

// Identifies an object of one document: the id of the operation that created it, or the
// root map. Only meaningful for the document (or copies and merges of it) that gave it out.
struct ObjId {
    std::uint64_t counter = 0;   // 0 = the root map
    std::uint32_t actor = 0;     // the document's own numbering of actor ids

    static constexpr ObjId root() { return {}; }
    bool isRoot() const { return counter == 0; }
    auto operator<=>(const ObjId&) const = default;
};

// Scalar kinds beyond the plain C++ ones.
struct Null {
    bool operator==(const Null&) const = default;
};
struct Counter {  // the value after every increment that is visible
    std::int64_t value = 0;
    bool operator==(const Counter&) const = default;
};
struct Timestamp {  // milliseconds since 1970-01-01 UTC
    std::int64_t millis = 0;
    bool operator==(const Timestamp&) const = default;
};
struct Unknown {  // a value type this engine does not know; kept as stored
    std::uint8_t typeCode = 0;
    Bytes bytes;
    bool operator==(const Unknown&) const = default;
};
struct ObjRef {  // a nested object
    ObjType type = ObjType::Map;
    ObjId id;
    bool operator==(const ObjRef&) const = default;
};

// What a map member or list element holds. Writes take every alternative except
// ObjRef and Unknown (objects are created with putObject/insertObject).
using Value = std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string, Bytes, Counter,
                           Timestamp, Unknown, ObjRef>;

// One change of the history, as the document lists it.
struct ChangeInfo {
    ChangeHash hash;
    ActorId actor;
    std::uint64_t seq = 0;
    std::uint64_t startOp = 0;
    std::int64_t time = 0;  // seconds since 1970 as written by the author (advisory)
    std::optional<std::string> message;
    std::vector<ChangeHash> deps;  // sorted
};

class Document;

using ValueVisitor = std::function<void(const Value&)>;
using EntryVisitor = std::function<void(const std::string& key, const Value&)>;

// A read-only view of a document as it was at a set of heads (the changes that are those
// heads and their ancestors); heads the document does not know are ignored. Valid while the
// document it came from is alive and unmodified.
class View {
public:
    std::optional<Value> get(const ObjId& obj, std::string_view key) const;
    std::optional<Value> get(const ObjId& obj, std::size_t index) const;
    std::vector<std::string> keys(const ObjId& obj) const;  // sorted by UTF-8 bytes
    std::size_t length(const ObjId& obj) const;
    std::string text(const ObjId& obj) const;
    std::vector<Value> values(const ObjId& list) const;
    void forEachValue(const ObjId& list, const ValueVisitor& visit) const;
    void forEachEntry(const ObjId& map, const EntryVisitor& visit) const;

private:
    friend class Document;
    View(const Document& document, std::vector<std::uint64_t> clock);
    const Document* document_;
    std::vector<std::uint64_t> clock_;  // per actor number: largest op counter included
};

class Transaction;

// A CRDT document with its full change history, byte-compatible with the Automerge formats.
// A value type: copying copies the whole document. Not thread-safe; one owner at a time.
// Reads never throw on an object or key that does not exist (they give nothing / empty);
// bad input bytes throw CrdtError.
class Document {
public:
    Document();  // empty, with a random 16-byte actor id
    explicit Document(ActorId actor);
    Document(const Document& other);
    Document& operator=(const Document& other);
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    // A sequence of chunks (document, change, compressed change). Empty input is an empty
    // document. Throws CrdtError on any malformed chunk, on mismatching heads, or when change
    // chunks (not following a document chunk) miss dependencies.
    static Document load(ByteView bytes);
    static Document load(ByteView bytes, ActorId actor);
    // The compact document chunk (plus any changes still waiting for dependencies).
    Bytes save() const;

    const ActorId& actorId() const;
    void setActorId(ActorId actor);

    // Reading the current state.
    std::optional<Value> get(const ObjId& obj, std::string_view key) const;
    std::optional<Value> get(const ObjId& obj, std::size_t index) const;
    std::vector<std::string> keys(const ObjId& obj) const;
    std::size_t length(const ObjId& obj) const;
    std::string text(const ObjId& obj) const;
    // Every element of a list or text in order, read in one pass (empty for anything else).
    std::vector<Value> values(const ObjId& list) const;
    // values() without the vector: visit(element) for each in order, each value alive only
    // during its call, so a large list is read without a copy of all of it.
    void forEachValue(const ObjId& list, const ValueVisitor& visit) const;
    // visit(key, value) for every member of a map that has a value, in the order of keys(),
    // in one pass rather than a lookup per key.
    void forEachEntry(const ObjId& map, const EntryVisitor& visit) const;
    std::optional<ObjType> objectType(const ObjId& obj) const;
    // Reading as of the given heads.
    View view(std::span<const ChangeHash> heads) const;

    // Writing: every write of a transaction is one change, made on commit.
    Transaction transaction();

    // History.
    std::vector<ChangeHash> heads() const;  // sorted
    std::vector<ChangeInfo> changes() const;  // application order: a change after its deps
    std::size_t changeCount() const;

    // Combining.
    void merge(const Document& other);
    // One or more chunks (change, compressed change, or document) concatenated. Changes
    // already present are ignored; changes missing dependencies wait until they arrive.
    void applyChanges(ByteView block);
    // Each entry one change chunk (or compressed change chunk).
    void applyChanges(std::span<const Bytes> changeChunks);

    // For the sync protocol.
    bool hasChange(const ChangeHash& hash) const;
    // Sorted: dependencies of waiting changes that we lack, plus any of `heads` we lack.
    std::vector<ChangeHash> missingDeps(std::span<const ChangeHash> heads) const;
    // Applied changes that are not ancestors-or-self of `have` (unknown hashes in `have` are
    // ignored), in application order.
    std::vector<ChangeHash> changeHashesSince(std::span<const ChangeHash> have) const;
    std::vector<ChangeHash> dependenciesOf(const ChangeHash& hash) const;
    std::optional<Bytes> encodedChange(const ChangeHash& hash) const;  // uncompressed chunk

private:
    friend class Transaction;
    friend class View;
    explicit Document(std::unique_ptr<OpSet> ops);
    std::unique_ptr<OpSet> ops_;
};

// Collects writes into one change. Each write is visible to reads of the document at once;
// commit() records them as one change (time = now in seconds, no message). A transaction
// that is destroyed without commit() commits. While a transaction is open, only it may modify
// the document. Writes to an object or index that does not exist throw CrdtError.
class Transaction {
public:
    Transaction(Transaction&&) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    void put(const ObjId& obj, std::string_view key, const Value& scalar);
    ObjId putObject(const ObjId& obj, std::string_view key, ObjType type);
    void put(const ObjId& list, std::size_t index, const Value& scalar);  // overwrite element
    ObjId putObject(const ObjId& list, std::size_t index, ObjType type);
    void insert(const ObjId& list, std::size_t index, const Value& scalar);
    ObjId insertObject(const ObjId& list, std::size_t index, ObjType type);
    void remove(const ObjId& obj, std::string_view key);
    void remove(const ObjId& list, std::size_t index);
    void increment(const ObjId& obj, std::string_view key, std::int64_t by);
    void increment(const ObjId& list, std::size_t index, std::int64_t by);
    // Text objects: deletes `deleteCount` characters (Unicode scalars) at `index`, then
    // inserts `text` there, one element per Unicode scalar.
    void splice(const ObjId& textObj, std::size_t index, std::size_t deleteCount, std::string_view text);

    // The hash of the new change, or nothing when the transaction made no operation.
    // `time` (seconds) defaults to now.
    std::optional<ChangeHash> commit(std::optional<std::int64_t> time = std::nullopt);

private:
    friend class Document;
    explicit Transaction(Document& document);
    std::uint64_t nextCounter();
    Document* document_;
    bool open_ = true;
    std::uint32_t firstOp_ = 0;
    std::uint64_t startOp_ = 0;
};

}  // namespace crdt
