// Feeds arbitrary bytes to Document::load, then exercises what a loaded document offers (reading,
// saving, reloading). Malformed input must end in CrdtError: never a crash, hang or runaway
// allocation.
#include "crdt/CrdtError.h"
#include "crdt/Document.h"

#include <cstddef>
#include <cstdint>

namespace {

void readAll(const crdt::Document& doc, const crdt::ObjId& obj, int depth) {
    if (depth > 8) return;
    for (const auto& key : doc.keys(obj)) {
        auto value = doc.get(obj, key);
        if (value && std::holds_alternative<crdt::ObjRef>(*value)) readAll(doc, std::get<crdt::ObjRef>(*value).id, depth + 1);
    }
    std::size_t length = doc.length(obj);
    for (std::size_t i = 0; i < length && i < 64; ++i) {
        auto value = doc.get(obj, i);
        if (value && std::holds_alternative<crdt::ObjRef>(*value)) readAll(doc, std::get<crdt::ObjRef>(*value).id, depth + 1);
    }
    (void)doc.text(obj);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        crdt::Document doc = crdt::Document::load(crdt::ByteView(data, size), crdt::ActorId{0x01});
        readAll(doc, crdt::ObjId::root(), 0);
        crdt::Bytes saved = doc.save();
        crdt::Document again = crdt::Document::load(saved, crdt::ActorId{0x02});
        if (again.heads() != doc.heads()) __builtin_trap();  // a saved document must reload as itself
        auto heads = doc.heads();
        if (!heads.empty()) {
            crdt::View view = doc.view(std::span<const crdt::ChangeHash>(heads.data(), 1));
            (void)view.keys(crdt::ObjId::root());
        }
        auto tx = doc.transaction();
        tx.put(crdt::ObjId::root(), "fuzz", crdt::Value{std::int64_t{1}});
        tx.commit(0);
    } catch (const crdt::CrdtError&) {
        // The expected outcome for malformed input.
    }
    return 0;
}
