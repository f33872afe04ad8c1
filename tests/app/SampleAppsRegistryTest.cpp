/*
 * Checks the choice of registry address and then installs the built sample apps from a real local
 * server. The server is started on the build's bundle folder, and the state is pointed at its
 * index. Each entry goes from index to installer to manifest, and the values at each stage are
 * compared. The state's app list is read last, after a rescan.
 */
#include "app/OnCore.h"
#include "app/support/AppStateFixture.h"
#include "core/Configuration.h"
#include "platform/Sha256.h"
#include "support/BuildPaths.h"
#include "support/DevServer.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace folivar {
namespace {

namespace fs = std::filesystem;

const fs::path sampleApps = fs::path(test::binaryDir()) / "examples" / "apps";

TEST(DevelopmentRegistry, LoopbackEndpointsUseTheAuthServersRegistry) {
    EXPECT_EQ(AppState::registryURL(ServerConfiguration::loopback()), "http://127.0.0.1:3001/registry/index.json");
    // Production has no address of its own here: it must equal the default returned without an
    // argument.
    EXPECT_EQ(AppState::registryURL(ServerConfiguration::production()), AppState::registryURL());
}

class SampleApps : public ::testing::Test, public test::AppStateFixture {};

// The bundles made by the build are served with their hashes and icons, and each installs
// from the index as a real app would, hash checked.
TEST_F(SampleApps, InstallFromTheDevelopmentRegistryWithTheirHashes) {
    test::DevServer server("--registry '" + sampleApps.string() + "'");
    AppState::Settings settings;
    // The address is taken from the running server, so the server has to be started before the
    // state is loaded with these settings.
    settings.registryURL = server.authURL() + "/registry/index.json";
    auto state = startLoaded(settings);

    auto registry = state->appRegistry();
    AppRegistryIndex index = main().run(onCore(main().coreExecutor(), registry->fetchIndex(true)));
    ASSERT_EQ(index.apps.size(), 2u);
    for (const AppRegistryEntry& entry : index.apps) {
        SCOPED_TRACE(entry.id);
        EXPECT_FALSE(entry.description.empty());
        EXPECT_EQ(entry.author, "Folivar");
        ASSERT_TRUE(entry.iconUrl);
        EXPECT_EQ(*entry.iconUrl, server.authURL() + "/registry/" + entry.id + ".png");
        const AppVersionInfo* latest = entry.latest();
        ASSERT_NE(latest, nullptr);
        ASSERT_TRUE(latest->sha256);
        // The published hash is compared with one computed from the bundle on disk, so an index
        // built from older bundles fails here before anything is installed.
        EXPECT_EQ(*latest->sha256, Sha256::fileHex(sampleApps / (entry.id + ".zip")));

        auto installer = state->appInstaller();
        AppManifest manifest = main().run(onCore(
            main().coreExecutor(), installer->install(entry.id, boost::urls::url(latest->url), latest->sha256)));
        EXPECT_EQ(manifest.id, entry.id);
        EXPECT_EQ(manifest.name, entry.name);
        EXPECT_EQ(manifest.version, entry.latestVersion);
        ASSERT_TRUE(manifest.getEntryURL());
        EXPECT_TRUE(fs::is_regular_file(*manifest.getEntryURL()));
        EXPECT_TRUE(fs::is_regular_file(*manifest.bundlePath / "app.js"));
    }
    // The installs went straight to the installer, so the state rescans before its app list is
    // counted.
    main().run(state->rescanApps());
    EXPECT_EQ(state->apps().size(), 2u);
}

}  // namespace
}  // namespace folivar
