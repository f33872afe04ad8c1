/*
 * Writes one document through a Store, then has a second implementation, run under node, load the
 * file left on disk and report what it found as JSON. Value, heads and number of changes must
 * agree, so a change to the file format that only this code can read back fails here.
 */
#include "core/storage/Store.h"
#include "support/BuildPaths.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sys/wait.h>

namespace folivar {
namespace {

// Runs the reference implementation on one document file; throws when node cannot run it.
JSONValue loadWithReference(const std::filesystem::path& file) {
    // Error output joins the same pipe, so a failure's text ends up in the exception; a successful
    // run must print JSON alone, because decode() gets the whole output.
    const std::string command = std::string("node '") + test::sourceDir() + "/tests/core/storage/load_document.mjs' '" +
                                file.string() + "' 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot start node");
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("node failed (is npm ci done?): " + output);
    }
    return JSONValue::decode(output);
}

TEST(StoreInterop, DocumentFilesLoadInTheReferenceWithTheSameValueHeadsAndHistory) {
    test::TempDir root;
    Store store(StoreMetadata{"S", "S", {}, false, {}, {}}, root / "S");
    const JSONValue value = JSONObject{
        {"type", "task"},
        {"title", "Caf\xC3\xA9 \xF0\x9F\x8C\xBF"},
        {"n", -42},
        {"ratio", 2.5},
        {"done", false},
        {"nothing", nullptr},
        {"tags", JSONArray{"a", JSONArray{1, 2}, JSONObject{{"deep", true}}}},
        {"empty", JSONObject{}},
    };
    runSync(store.set("notes/2024:01", "first"));
    runSync(store.set("notes/2024:01", value));

    // Both '/' and ':' of the key become '_' in the file name.
    const auto file = root / "S" / "objects" / "notes_2024_01.automerge";
    const auto reference = loadWithReference(file);
    ASSERT_TRUE(reference["value"]) << reference.encode();
    EXPECT_EQ(*reference["value"], value) << reference.encode();

    auto heads = runSync(store.getHeadsMap()).at("notes/2024:01");
    std::vector<std::string> referenceHeads;
    for (const auto& head : *reference["heads"]->arrayValue()) referenceHeads.push_back(*head.stringValue());
    // The order of heads carries no meaning, so both sides are sorted before the comparison.
    std::sort(heads.begin(), heads.end());
    std::sort(referenceHeads.begin(), referenceHeads.end());
    EXPECT_EQ(referenceHeads, heads);
    // One change for each set(): overwriting the value keeps the first in the history.
    EXPECT_EQ(reference["changes"]->intValue(), 2);
}

}  // namespace
}  // namespace folivar
