// Feeds arbitrary bytes as a block of changes to a document with some history. Malformed input
// must end in CrdtError (or wait for missing dependencies): never a crash, hang or runaway
// allocation, and the document stays usable.
#include "crdt/CrdtError.h"
#include "crdt/Document.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

crdt::Document documentWithHistory() {
    crdt::Document doc(crdt::ActorId{0x0a, 0x0a});
    crdt::Transaction tx = doc.transaction();
    crdt::ObjId list = tx.putObject(crdt::ObjId::root(), "list", crdt::ObjType::List);
    crdt::ObjId text = tx.putObject(crdt::ObjId::root(), "text", crdt::ObjType::Text);
    tx.insert(list, 0, crdt::Value{std::int64_t{1}});
    tx.splice(text, 0, 0, "abc");
    tx.put(crdt::ObjId::root(), "count", crdt::Value{crdt::Counter{1}});
    tx.commit(0);
    for (int i = 0; i < 4; ++i) {
        crdt::Transaction next = doc.transaction();
        next.put(crdt::ObjId::root(), "k" + std::to_string(i % 2), crdt::Value{std::int64_t{i}});
        next.commit(0);
    }
    return doc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const crdt::Document base = documentWithHistory();
    crdt::Document doc = base;
    try {
        doc.applyChanges(crdt::ByteView(data, size));
    } catch (const crdt::CrdtError&) {
        // The expected outcome for malformed input.
    }
    (void)doc.missingDeps({});
    (void)doc.get(crdt::ObjId::root(), "list");
    crdt::Bytes saved = doc.save();
    try {
        crdt::Document again = crdt::Document::load(saved);
        if (again.heads() != doc.heads()) __builtin_trap();  // a saved document must reload as itself
    } catch (const crdt::CrdtError&) {
        __builtin_trap();  // our own save must always load
    }
    return 0;
}
