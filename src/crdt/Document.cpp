/*
 * Puts loading, saving, reading, merging and sync queries on top of one OpSet, which holds the ops
 * and changes. Incoming bytes are cut into chunks, turned into Pending records and handed to
 * applyBatch in one call, except that load reads a leading document chunk straight into the op
 * set. Reads share helpers that take an optional clock: Document passes none for the current
 * state, a View passes its own. History and sync calls walk changes by number and translate to
 * hashes at the edges. A View points back at its Document, which must outlive it.
 */
#include "crdt/Document.h"

#include "crdt/CrdtError.h"
#include "crdt/DocumentChunk.h"
#include "crdt/OpSet.h"
#include "crdt/encoding/Chunk.h"
#include "crdt/encoding/Reader.h"

#include <openssl/rand.h>

#include <algorithm>
#include <exception>
#include <future>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace crdt {
namespace {

ActorId randomActor() {
    ActorId actor(16);
    // Failing is better than a weak id: two authors with the same id would create clashing op ids.
    if (RAND_bytes(actor.data(), static_cast<int>(actor.size())) != 1) throw CrdtError("no random bytes for an actor id");
    return actor;
}

// Any id with counter 0 means the root, whatever its actor, and gets key 0.
OpSet::OpKey keyOf(const ObjId& id) { return id.counter == 0 ? 0 : OpSet::packId(id.counter, id.actor); }

// Every chunk of `bytes`. Bundles are refused before their checksum is looked at, so that
// one reads as what it is rather than as a damaged chunk.
std::vector<Chunk> readChunks(ByteView bytes) {
    Reader reader(bytes);
    std::vector<Chunk> chunks;
    while (!reader.atEnd()) {
        ByteView rest = reader.rest();
        // Four magic and four checksum bytes come before the type, so it sits at offset 8 and
        // needs at least 9 bytes. Shorter input or other magic is left for Chunk::read to judge.
        bool bundle = rest.size() > 8 && std::equal(kChunkMagic.begin(), kChunkMagic.end(), rest.begin()) &&
                      rest[8] == static_cast<std::uint8_t>(ChunkType::Bundle);
        if (bundle) throw CrdtError("unsupported bundle chunk");
        chunks.push_back(Chunk::read(reader));
    }
    return chunks;
}

// A change chunk's change, checked to be canonically encoded.
OpSet::Pending decodedChange(const Chunk& chunk) {
    OpSet::Pending pending;
    pending.change = decodeChangeData(chunk.data());
    // Only the canonical encoding survives a save and reload with its hash; a change in any
    // other form would make the saved document fail to load.
    if (!std::ranges::equal(encodeChangeData(pending.change), chunk.data())) {
        throw CrdtError("change is not canonically encoded");
    }
    pending.hash = chunk.hash();
    // A compressed chunk reads as the uncompressed change chunk it holds.
    pending.chunk.assign(chunk.bytes().begin(), chunk.bytes().end());
    return pending;
}

// Below this many change chunks, decoding them takes less time than starting threads.
constexpr std::size_t kChangesOnThreads = 2048;
// Includes the calling thread, which decodes the first share itself.
constexpr unsigned kDecodingThreads = 4;

// Every change chunk of chunks[from, end) decoded, at its own position (document chunks leave
// theirs empty), or the error it failed with. Each decodes alone, so a long block of changes
// is shared among a few threads.
struct DecodedChanges {
    std::vector<OpSet::Pending> changes;
    std::vector<std::exception_ptr> errors;
};

DecodedChanges decodeChanges(const std::vector<Chunk>& chunks, std::size_t from) {
    DecodedChanges decoded;
    // Both vectors get their full size before any thread starts. Each thread then writes only to
    // the elements of its own range, so no lock is needed; growing the vectors while threads run
    // would break this.
    decoded.changes.resize(chunks.size());
    decoded.errors.resize(chunks.size());
    auto decodeRange = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            if (chunks[i].type() != ChunkType::Change) continue;
            try {
                decoded.changes[i] = decodedChange(chunks[i]);
            } catch (...) {
                // Kept rather than thrown, so that the fault reported depends on chunk order and
                // not on which thread ran first.
                decoded.errors[i] = std::current_exception();
            }
        }
    };
    // The min keeps the subtraction from wrapping when `from` lies past the end.
    std::size_t count = chunks.size() - std::min(from, chunks.size());
    // hardware_concurrency may return 0 when it does not know; the clamp turns that into 1.
    unsigned threads = count < kChangesOnThreads ? 1 : std::clamp(std::thread::hardware_concurrency(), 1u, kDecodingThreads);
    std::vector<std::future<void>> others;
    // Rounded up so that no chunk is left over: 5001 chunks on 4 threads give shares of 1251,
    // 1251, 1251 and 1248. With nothing to decode the share is 0 and the call below does nothing.
    std::size_t share = (count + threads - 1) / threads;
    std::size_t begin = from + share;  // the first share is decoded here
    for (unsigned t = 1; t < threads && begin < chunks.size(); ++t, begin += share) {
        std::size_t end = std::min(chunks.size(), begin + share);
        try {
            // With launch::async a thread that cannot be started shows up as system_error here,
            // rather than as a task put off until get().
            others.push_back(std::async(std::launch::async, decodeRange, begin, end));
        } catch (const std::system_error&) {
            decodeRange(begin, end);  // no thread to be had
        }
    }
    decodeRange(from, std::min(chunks.size(), from + share));
    // The threads write into `decoded` by reference, so all must be done before it is returned.
    for (auto& other : others) other.get();
    return decoded;
}

// Turns parsed chunks into changes: change chunks decoded, document chunks rebuilt. A fault is
// reported for the first chunk that has one.
void collectChanges(const OpSet& ops, const std::vector<Chunk>& chunks, std::size_t from,
                    std::vector<OpSet::Pending>& out) {
    DecodedChanges decoded = decodeChanges(chunks, from);
    out.reserve(out.size() + decoded.changes.size() - from);
    for (std::size_t i = from; i < chunks.size(); ++i) {
        const auto& chunk = chunks[i];
        if (chunk.type() == ChunkType::Change) {
            // Walking in chunk order makes this the earliest fault, even where a later chunk
            // failed sooner.
            if (decoded.errors[i]) std::rethrow_exception(decoded.errors[i]);
            out.push_back(std::move(decoded.changes[i]));
        } else {
            std::vector<ChangeHash> heads;
            auto rebuilt = decodeDocumentData(chunk.data(), heads);
            bool allKnown = std::all_of(heads.begin(), heads.end(), [&](const auto& h) { return ops.findChange(h).has_value(); });
            // A change in the op set has its ancestors there too, so knowing all heads means the
            // document chunk brings nothing new. all_of is also true for an empty list, which
            // proves nothing, hence the second test.
            if (allKnown && !heads.empty()) continue;
            for (auto& change : rebuilt) out.push_back(std::move(change));
        }
    }
}

}  // namespace

Document::Document() : Document(randomActor()) {}
Document::Document(ActorId actor) : ops_(std::make_unique<OpSet>(std::move(actor))) {}
Document::Document(std::unique_ptr<OpSet> ops) : ops_(std::move(ops)) {}
Document::Document(const Document& other) : ops_(std::make_unique<OpSet>(*other.ops_)) {}
Document& Document::operator=(const Document& other) {
    // The copy is complete before the old op set is released, so an exception while copying leaves
    // this document as it was.
    if (this != &other) ops_ = std::make_unique<OpSet>(*other.ops_);
    return *this;
}
// A moved-from document has no op set; it may only be assigned to or destroyed.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
// Destroying the unique_ptr needs the full definition of OpSet, which is included here.
Document::~Document() = default;

Document Document::load(ByteView bytes) { return load(bytes, randomActor()); }

Document Document::load(ByteView bytes, ActorId actor) {
    auto ops = std::make_unique<OpSet>(std::move(actor));
    auto chunks = readChunks(bytes);
    // Empty input is accepted and gives an empty document for `actor`.
    if (chunks.empty()) return Document(std::move(ops));
    std::size_t next = 0;
    // Only a first document chunk takes the direct route into the still empty op set; later ones
    // are rebuilt into changes by collectChanges.
    bool startsWithDocument = chunks[0].type() == ChunkType::Document;
    if (startsWithDocument) {
        std::vector<ChangeHash> storedHeads;
        loadDocumentData(chunks[0].data(), *ops, storedHeads);
        // The heads that follow from the rebuilt changes must equal the stored ones, in the same
        // order; otherwise the content is not what was saved.
        if (ops->heads() != storedHeads) throw CrdtError("mismatching heads");
        next = 1;
    }
    std::vector<OpSet::Pending> batch;
    collectChanges(*ops, chunks, next, batch);
    ops->applyBatch(std::move(batch));
    // save writes waiting changes after the document chunk, so behind one they are expected and
    // stay pending. In a bare series of changes an unmet dependency means that the input is
    // incomplete.
    if (!startsWithDocument && !ops->pending().empty()) throw CrdtError("missing deps");
    return Document(std::move(ops));
}

Bytes Document::save() const {
    Bytes out = encodeChunk(ChunkType::Document, encodeDocumentData(*ops_));
    // Changes still waiting for their deps follow as chunks of their own, so a save and reload
    // does not lose them.
    for (const auto& pending : ops_->pending()) out.insert(out.end(), pending.chunk.begin(), pending.chunk.end());
    return out;
}

const ActorId& Document::actorId() const { return ops_->actor(ops_->localActor()); }
void Document::setActorId(ActorId actor) { ops_->setLocalActor(actor); }

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

std::optional<Value> readKey(const OpSet& ops, const ObjId& obj, std::string_view key, const OpSet::Clock* clock) {
    const OpSet::Object* object = ops.object(keyOf(obj));
    // An object of the wrong kind reads as having no value, just like an unknown one; the readers
    // below do the same and do not throw.
    if (!object || (object->type != ObjType::Map && object->type != ObjType::Table)) return std::nullopt;
    auto it = object->map.find(std::string(key));
    if (it == object->map.end()) return std::nullopt;
    auto win = ops.winner(it->second, clock);
    // A key keeps its slot in the map even when none of its ops is visible, for instance after a
    // delete or at a clock before it was set. Finding the slot is therefore not enough.
    if (!win) return std::nullopt;
    return ops.valueOf(*win, clock);
}

std::optional<Value> readIndex(const OpSet& ops, const ObjId& obj, std::size_t index, const OpSet::Clock* clock) {
    const OpSet::Object* object = ops.object(keyOf(obj));
    if (!object || object->type == ObjType::Map || object->type == ObjType::Table) return std::nullopt;
    // `index` counts only the elements visible at the clock, so the same index can name different
    // elements in the document and in a view.
    auto element = ops.elementAt(*object, index, clock);
    if (!element) return std::nullopt;
    auto win = ops.winner(ops.element(*element), clock);
    if (!win) return std::nullopt;
    return ops.valueOf(*win, clock);
}

std::vector<std::string> readKeys(const OpSet& ops, const ObjId& obj, const OpSet::Clock* clock) {
    std::vector<std::string> keys;
    const OpSet::Object* object = ops.object(keyOf(obj));
    if (!object) return keys;
    for (const auto& [key, slot] : object->map) {
        if (ops.winner(slot, clock)) keys.push_back(key);
    }
    return keys;
}

std::size_t readLength(const OpSet& ops, const ObjId& obj, const OpSet::Clock* clock) {
    const OpSet::Object* object = ops.object(keyOf(obj));
    if (!object) return 0;
    // For maps and tables the length is the number of keys with a winner, found by collecting
    // those keys, so each call walks the whole map.
    if (object->type == ObjType::Map || object->type == ObjType::Table) return readKeys(ops, obj, clock).size();
    return ops.visibleLength(*object, clock);
}

std::string readText(const OpSet& ops, const ObjId& obj, const OpSet::Clock* clock) {
    const OpSet::Object* object = ops.object(keyOf(obj));
    if (!object || object->type == ObjType::Map || object->type == ObjType::Table) return {};
    return ops.text(*object, clock);
}

void visitValues(const OpSet& ops, const ObjId& obj, const OpSet::Clock* clock, const ValueVisitor& visit) {
    const OpSet::Object* object = ops.object(keyOf(obj));
    if (!object || object->type == ObjType::Map || object->type == ObjType::Table) return;
    ops.forEachVisibleWinner(*object, clock, [&](std::uint32_t win) { visit(ops.valueOf(win, clock)); });
}

std::vector<Value> readValues(const OpSet& ops, const ObjId& obj, const OpSet::Clock* clock) {
    std::vector<Value> values;
    if (!clock) values.reserve(readLength(ops, obj, clock));  // as of a clock the length costs a pass of its own
    visitValues(ops, obj, clock, [&](const Value& value) { values.push_back(value); });
    return values;
}

void visitEntries(const OpSet& ops, const ObjId& obj, const OpSet::Clock* clock, const EntryVisitor& visit) {
    const OpSet::Object* object = ops.object(keyOf(obj));
    if (!object || (object->type != ObjType::Map && object->type != ObjType::Table)) return;
    for (const auto& [key, slot] : object->map) {
        // The visitor runs in the middle of the walk over the object's map, so it must not change
        // the document.
        if (auto win = ops.winner(slot, clock)) visit(key, ops.valueOf(*win, clock));
    }
}

}  // namespace

std::optional<Value> Document::get(const ObjId& obj, std::string_view key) const { return readKey(*ops_, obj, key, nullptr); }
std::optional<Value> Document::get(const ObjId& obj, std::size_t index) const { return readIndex(*ops_, obj, index, nullptr); }
std::vector<std::string> Document::keys(const ObjId& obj) const { return readKeys(*ops_, obj, nullptr); }
std::size_t Document::length(const ObjId& obj) const { return readLength(*ops_, obj, nullptr); }
std::string Document::text(const ObjId& obj) const { return readText(*ops_, obj, nullptr); }
std::vector<Value> Document::values(const ObjId& list) const { return readValues(*ops_, list, nullptr); }
void Document::forEachValue(const ObjId& list, const ValueVisitor& visit) const { visitValues(*ops_, list, nullptr, visit); }
void Document::forEachEntry(const ObjId& map, const EntryVisitor& visit) const { visitEntries(*ops_, map, nullptr, visit); }

std::optional<ObjType> Document::objectType(const ObjId& obj) const {
    const OpSet::Object* object = ops_->object(keyOf(obj));
    if (!object) return std::nullopt;
    return object->type;
}

// The heads are turned into a clock once, here; the view's reads reuse it.
View Document::view(std::span<const ChangeHash> heads) const { return View(*this, ops_->clockFor(heads)); }

View::View(const Document& document, std::vector<std::uint64_t> clock) : document_(&document), clock_(std::move(clock)) {}
std::optional<Value> View::get(const ObjId& obj, std::string_view key) const {
    return readKey(*document_->ops_, obj, key, &clock_);
}
std::optional<Value> View::get(const ObjId& obj, std::size_t index) const {
    return readIndex(*document_->ops_, obj, index, &clock_);
}
std::vector<std::string> View::keys(const ObjId& obj) const { return readKeys(*document_->ops_, obj, &clock_); }
std::size_t View::length(const ObjId& obj) const { return readLength(*document_->ops_, obj, &clock_); }
std::string View::text(const ObjId& obj) const { return readText(*document_->ops_, obj, &clock_); }
std::vector<Value> View::values(const ObjId& list) const { return readValues(*document_->ops_, list, &clock_); }
void View::forEachValue(const ObjId& list, const ValueVisitor& visit) const {
    visitValues(*document_->ops_, list, &clock_, visit);
}
void View::forEachEntry(const ObjId& map, const EntryVisitor& visit) const {
    visitEntries(*document_->ops_, map, &clock_, visit);
}

// ---------------------------------------------------------------------------------------------
// History

std::vector<ChangeHash> Document::heads() const { return ops_->heads(); }

std::vector<ChangeInfo> Document::changes() const {
    std::vector<ChangeInfo> out;
    out.reserve(ops_->changes().size());
    for (const auto& change : ops_->changes()) {
        ChangeInfo info;
        info.hash = change.hash;
        info.actor = ops_->actor(change.actor);
        info.seq = change.seq;
        info.startOp = change.startOp;
        info.time = change.time;
        // The op set gives an empty string for a change without a message; info.message is then
        // left unset.
        if (const auto& message = ops_->message(change); !message.empty()) info.message = message;
        // Deps are kept as change numbers, which mean something only within this op set, so
        // callers get hashes.
        for (auto dep : change.deps) info.deps.push_back(ops_->changes()[dep].hash);
        out.push_back(std::move(info));
    }
    return out;
}

std::size_t Document::changeCount() const { return ops_->changes().size(); }

// ---------------------------------------------------------------------------------------------
// Combining

void Document::merge(const Document& other) {
    std::vector<OpSet::Pending> batch;
    const auto& changes = other.ops_->changes();
    for (std::uint32_t number = 0; number < changes.size(); ++number) {
        // Change numbers differ between documents, so the two histories are matched by hash.
        // Merging a document into itself finds every change here and adds none.
        if (ops_->findChange(changes[number].hash)) continue;
        OpSet::Pending pending;
        pending.chunk = other.ops_->changeChunk(number);
        // The change is decoded from its chunk, and its hash is taken over from the other op set
        // instead of being computed again.
        pending.change = decodeChangeData(chunkData(pending.chunk));
        pending.hash = changes[number].hash;
        batch.push_back(std::move(pending));
    }
    // The other document's waiting changes come along, as their deps may be present here.
    for (const auto& pending : other.ops_->pending()) batch.push_back(pending);
    ops_->applyBatch(std::move(batch));
}

void Document::applyChanges(ByteView block) {
    auto chunks = readChunks(block);
    std::vector<OpSet::Pending> batch;
    // Unlike load, this accepts changes with unmet deps: they wait in pending(), and missingDeps
    // tells what they need.
    collectChanges(*ops_, chunks, 0, batch);
    ops_->applyBatch(std::move(batch));
}

void Document::applyChanges(std::span<const Bytes> changeChunks) {
    // Every chunk is parsed and decoded before anything is applied, so malformed bytes anywhere
    // throw while the op set is still untouched. One joint list also lets a long series be decoded
    // on several threads.
    std::vector<Chunk> chunks;
    for (const auto& bytes : changeChunks) {
        auto parsed = readChunks(bytes);
        for (auto& chunk : parsed) chunks.push_back(std::move(chunk));
    }
    std::vector<OpSet::Pending> batch;
    collectChanges(*ops_, chunks, 0, batch);
    ops_->applyBatch(std::move(batch));
}

// ---------------------------------------------------------------------------------------------
// Sync support

bool Document::hasChange(const ChangeHash& hash) const { return ops_->findChange(hash).has_value(); }

std::vector<ChangeHash> Document::missingDeps(std::span<const ChangeHash> heads) const {
    std::unordered_set<ChangeHash, ChangeHashHasher> queued;
    // A queued change has already arrived and need not be asked for again. If C waits for B, B is
    // queued too and B waits for an unknown A, then only A is missing, even when C is among the
    // heads.
    for (const auto& pending : ops_->pending()) queued.insert(pending.hash);
    std::vector<ChangeHash> missing;
    auto consider = [&](const ChangeHash& hash) {
        if (!ops_->findChange(hash) && !queued.count(hash)) missing.push_back(hash);
    };
    for (const auto& pending : ops_->pending()) {
        for (const auto& dep : pending.change.deps) consider(dep);
    }
    for (const auto& head : heads) consider(head);
    // Several changes may wait for the same dep; unique drops only neighbouring duplicates, so the
    // sort has to come first.
    std::sort(missing.begin(), missing.end());
    missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
    return missing;
}

std::vector<ChangeHash> Document::changeHashesSince(std::span<const ChangeHash> have) const {
    const auto& changes = ops_->changes();
    std::vector<bool> ancestor(changes.size(), false);
    std::vector<std::uint32_t> stack;
    for (const auto& hash : have) {
        // A hash not known here is passed over, so at worst the result holds changes the other
        // side already has.
        if (auto number = ops_->findChange(hash)) stack.push_back(*number);
    }
    // An explicit stack instead of recursion, because the chain of deps can be as long as the
    // history.
    while (!stack.empty()) {
        auto number = stack.back();
        stack.pop_back();
        // Reached before by another path; stopping here expands each change only once, however
        // often branches join.
        if (ancestor[number]) continue;
        ancestor[number] = true;
        for (auto dep : changes[number].deps) stack.push_back(dep);
    }
    std::vector<ChangeHash> out;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // What is left comes out in change number order. If 1 depends on 0, and both 2 and 3
        // depend on 1, having 2 marks 2, 1 and 0 and returns only 3.
        if (!ancestor[i]) out.push_back(changes[i].hash);
    }
    return out;
}

std::vector<ChangeHash> Document::dependenciesOf(const ChangeHash& hash) const {
    std::vector<ChangeHash> deps;
    if (auto number = ops_->findChange(hash)) {
        for (auto dep : ops_->changes()[*number].deps) deps.push_back(ops_->changes()[dep].hash);
        return deps;
    }
    // Not applied, but perhaps waiting; there the deps are still hashes and need no translation.
    // An unknown hash gives the same empty list as a change without deps.
    for (const auto& pending : ops_->pending()) {
        if (pending.hash == hash) return pending.change.deps;
    }
    return deps;
}

std::optional<Bytes> Document::encodedChange(const ChangeHash& hash) const {
    auto number = ops_->findChange(hash);
    // Only applied changes are found this way; one still in pending() gives nothing.
    if (!number) return std::nullopt;
    return ops_->changeChunk(*number);
}

}  // namespace crdt
