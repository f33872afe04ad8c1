/*
 * Checks how AppManifest decodes its JSON text and how it turns the entry and icon into paths.
 * decode() leaves bundlePath empty; once a caller sets it, the two URL getters join it with the
 * relative paths, and until then they return nothing. pathLeavingBundle() judges those relative
 * paths without needing a bundle folder. No test here touches the disk.
 */
#include "core/apps/AppManifest.h"

#include <gtest/gtest.h>

namespace folivar {
namespace {

TEST(AppManifest, DecodesRequiredAndOptionalMembers) {
    // The unknown member "extra" has to be ignored rather than rejected.
    auto manifest = AppManifest::decode(R"({
        "id": "notes", "name": "Notes", "version": "1.2.0", "entry": "index.html",
        "icon": "icon.png", "configSchema": {"type": "object", "n": [1, 2.5, true]}, "extra": 7
    })");
    EXPECT_EQ(manifest.id, "notes");
    EXPECT_EQ(manifest.name, "Notes");
    EXPECT_EQ(manifest.version, "1.2.0");
    EXPECT_EQ(manifest.entry, "index.html");
    EXPECT_EQ(manifest.icon, "icon.png");
    EXPECT_EQ(manifest.configSchema, JSONValue::decode(R"({"type": "object", "n": [1, 2.5, true]})"));
    EXPECT_FALSE(manifest.bundlePath);
}

TEST(AppManifest, NullOptionalMembersReadAsAbsent) {
    auto manifest = AppManifest::decode(
        R"({"id": "a", "name": "A", "version": "1", "entry": "i.html", "icon": null, "configSchema": null})");
    EXPECT_FALSE(manifest.icon);
    EXPECT_FALSE(manifest.configSchema);
}

TEST(AppManifest, ConfigSchemaKeepsAnyKindOfValue) {
    // Covers objects, arrays, text, numbers and booleans. null is left out because it reads as no
    // schema at all, as the test above shows.
    for (const char* schema : {R"({"a": 1})", "[1, \"x\"]", "\"text\"", "42", "-1.5", "true", "false"}) {
        auto manifest = AppManifest::decode(std::string(R"({"id": "a", "name": "A", "version": "1", "entry": "i",
            "configSchema": )") + schema + "}");
        // Must be an ASSERT, because the next line dereferences the optional.
        ASSERT_TRUE(manifest.configSchema) << schema;
        EXPECT_EQ(*manifest.configSchema, JSONValue::decode(schema)) << schema;
    }
}

TEST(AppManifest, RejectsMissingNullOrMistypedRequiredMembers) {
    // In order: a missing entry, a numeric version, a null ID, a numeric icon, an array at the
    // top, an unclosed object and empty text. The icon case shows that an optional member may be
    // absent or null but not of the wrong type.
    const char* bad[] = {
        R"({"id": "a", "name": "A", "version": "1"})",
        R"({"id": "a", "name": "A", "version": 1, "entry": "i"})",
        R"({"id": null, "name": "A", "version": "1", "entry": "i"})",
        R"({"id": "a", "name": "A", "version": "1", "entry": "i", "icon": 3})",
        R"(["id", "a"])",
        R"({"id": "a", "name": "A", "version": "1", "entry": "i")",
        "",
    };
    for (const char* text : bad) EXPECT_THROW(AppManifest::decode(text), JSONDecodingError) << text;
}

TEST(AppManifest, EntryAndIconURLsNeedTheBundleFolder) {
    auto manifest = AppManifest::decode(R"({"id": "a", "name": "A", "version": "1", "entry": "web/index.html"})");
    EXPECT_FALSE(manifest.getEntryURL());
    EXPECT_FALSE(manifest.getIconURL());
    manifest.bundlePath = "/data/Apps/a";
    EXPECT_EQ(manifest.getEntryURL(), std::filesystem::path("/data/Apps/a/web/index.html"));
    // Setting the folder is not enough for the icon, which also needs an icon member.
    EXPECT_FALSE(manifest.getIconURL());
    manifest.icon = "img/icon.svg";
    EXPECT_EQ(manifest.getIconURL(), std::filesystem::path("/data/Apps/a/img/icon.svg"));
}

TEST(AppManifest, EntryOrIconLeavingTheBundleIsReported) {
    struct Case {
        const char* entry;
        std::optional<std::string> icon;
        std::optional<std::string> problem;
    };
    // A ".." component is refused even when the path would end up inside: "./web/../index.html"
    // comes back to index.html and is still reported. Only whole components count, so "a..b" and
    // "..icon" pass. Absolute paths are refused as well.
    const Case cases[] = {
        {"index.html", "icon.png", std::nullopt},
        {"./web/../index.html", std::nullopt, "Entry file outside the bundle: ./web/../index.html"},
        {"../other/index.html", std::nullopt, "Entry file outside the bundle: ../other/index.html"},
        {"/etc/passwd", std::nullopt, "Entry file outside the bundle: /etc/passwd"},
        {"index.html", "../../secret.png", "Icon outside the bundle: ../../secret.png"},
        {"index.html", "/home/user/x.png", "Icon outside the bundle: /home/user/x.png"},
        {"a..b/index.html", "..icon", std::nullopt},
    };
    for (const auto& item : cases) {
        // The last two values leave the config schema and bundle folder unset, so the verdict
        // rests on the entry and icon texts alone.
        AppManifest manifest{"a", "A", "1", item.entry, item.icon, std::nullopt, std::nullopt};
        EXPECT_EQ(manifest.pathLeavingBundle(), item.problem) << item.entry;
    }
}

}  // namespace
}  // namespace folivar
