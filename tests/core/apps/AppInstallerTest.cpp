/*
 * Runs AppInstaller through whole installs and uninstalls against real folders and a local HTTP
 * server. Tests build zips in memory, serve them or write them to a file, run the install to its
 * end, and then compare the returned manifest or error, the progress values, the log lines and the
 * folder trees. The progress list shows how far an install came, so failing tests use it to prove
 * at which step it stopped. The fixture points TMPDIR into its own folder before a test creates an
 * installer, which lets leftovers be counted. Failed installs are expected to add no app folder.
 */
#include "core/apps/AppInstaller.h"

#include "platform/Http.h"
#include "platform/Sha256.h"
#include "platform/Zip.h"
#include "support/FileBytes.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"
#include "support/ZipBuilder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

namespace folivar {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::TempDir;
using test::TestHttpServer;
using test::ZipBuilder;

// Gives paths relative to root, folders included, so "js" and "js/app.js" both appear. They are
// sorted because directory iteration has no fixed order. A missing root gives an empty list, so a
// check for emptiness passes both for a folder that was never created and for one that was cleaned
// up. Links to folders are listed but not entered.
std::vector<std::string> listTree(const fs::path& root) {
    std::vector<std::string> names;
    if (!fs::exists(root)) return names;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        names.push_back(it->path().lexically_relative(root).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The arguments are pasted in without JSON escaping, so they must not contain quotes or
// backslashes.
std::string manifest(const std::string& id, const std::string& version = "1.0", const std::string& entry = "index.html") {
    return R"({"id": ")" + id + R"(", "name": "App )" + id + R"(", "version": ")" + version + R"(", "entry": ")" +
           entry + R"("})";
}

// Returns the builder and not the finished bytes, so a test can append further entries before it
// calls bytes() or writeTo().
ZipBuilder bundle(const std::string& id, const std::string& version = "1.0") {
    ZipBuilder zip;
    zip.file("manifest.json", manifest(id, version)).file("index.html", "<h1>" + id + "</h1>").file("js/app.js", "1");
    return zip;
}

// Each test gets its own system temporary folder, so the installer's FolivarAppInstaller
// folder can be inspected for leftovers.
class AppInstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(systemTemp);
        // The old value is copied into a string before setenv, which may invalidate the pointer
        // from getenv. An empty optional records that the variable was unset, and TearDown then
        // unsets it again instead of leaving it empty for later tests in the process.
        if (const char* old = std::getenv("TMPDIR")) oldTmpdir = old;
        setenv("TMPDIR", systemTemp.c_str(), 1);
    }
    void TearDown() override {
        if (oldTmpdir) {
            setenv("TMPDIR", oldTmpdir->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

    // Blocks until the install has finished or thrown. Progress values are appended and never
    // cleared here, so a test that installs twice sees both runs in one list unless it clears the
    // list itself.
    AppManifest installFromServer(AppInstaller& installer, const std::string& appId, const std::string& path,
                                  std::optional<std::string> hash = std::nullopt) {
        return runSync(installer.install(appId, boost::urls::url(server.url(path)), std::move(hash),
                                         [this](double value) { progress.push_back(value); }));
    }

    // Returns the message of an AppInstallerError, or a fixed text when the call succeeds, so that
    // a comparison with the expected message fails readably. Other exception types pass through
    // and fail the test.
    template <class Call>
    std::string failure(Call call) {
        try {
            call();
        } catch (const AppInstallerError& error) {
            return error.message();
        }
        return "no AppInstallerError";
    }

    // Must stay the first member: the two paths below are initialised from it, and as members are
    // destroyed in reverse order, the folder outlives everything that may still use it.
    TempDir root;
    fs::path apps = root / "data" / "Apps";
    fs::path systemTemp = root / "tmp";
    std::optional<std::string> oldTmpdir;
    TestHttpServer server;
    LogCapture logs;
    std::vector<double> progress;
};

TEST_F(AppInstallerTest, TempFolderIsUnderTheSystemTemporaryFolder) {
    AppInstaller installer(apps);
    EXPECT_EQ(installer.tempDirectory(), systemTemp / "FolivarAppInstaller");
    // Constructing the installer must not touch the disk; neither folder exists until an install
    // needs it.
    EXPECT_FALSE(fs::exists(installer.tempDirectory()));
    EXPECT_FALSE(fs::exists(apps));
}

TEST_F(AppInstallerTest, RegistryInstallWithoutHash) {
    server.serve("/notes.zip", bundle("notes", "1.2").bytes());
    AppInstaller installer(apps);
    auto installed = installFromServer(installer, "notes", "/notes.zip");

    EXPECT_EQ(installed.id, "notes");
    EXPECT_EQ(installed.bundlePath, apps / "notes");
    EXPECT_EQ(listTree(apps / "notes"), (std::vector<std::string>{"index.html", "js", "js/app.js", "manifest.json"}));
    EXPECT_EQ(test::readFileText(apps / "notes" / "index.html"), "<h1>notes</h1>");
    // The doubles are compared exactly, so the installer has to report these very values. The 0.5
    // step is reported even though no hash was given to check.
    EXPECT_EQ(progress, (std::vector<double>{0.1, 0.4, 0.5, 0.7, 0.8, 0.9, 1.0}));
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "[AppInstaller] Installing notes from " + server.url("/notes.zip"),
                                "[AppInstaller] Installed App notes v1.2",
                            }));
    EXPECT_TRUE(listTree(installer.tempDirectory()).empty());
}

TEST_F(AppInstallerTest, ExpectedHashMatchesInAnyLetterCase) {
    auto zip = bundle("notes").bytes();
    auto digest = Sha256::hex(zip);
    std::string upper = digest;
    // The parameter is unsigned char because toupper is undefined for negative char values.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    server.serve("/notes.zip", zip);

    AppInstaller installer(apps);
    installFromServer(installer, "notes", "/notes.zip", upper);
    // The log carries the computed digest, not the upper-case text that the caller passed in.
    EXPECT_TRUE(logs.contains("[AppInstaller] Hash verified: " + digest));
    EXPECT_TRUE(fs::exists(apps / "notes" / "manifest.json"));
    EXPECT_EQ(progress.back(), 1.0);
}

TEST_F(AppInstallerTest, HashMismatchRemovesTheZipAndInstallsNothing) {
    auto zip = bundle("notes").bytes();
    server.serve("/notes.zip", zip);
    AppInstaller installer(apps);
    // Three characters plus 61 zeros make 64, the length of a SHA-256 digest in hex, so the value
    // has the right form and fails only on its content. The message must repeat it in the letter
    // case given.
    std::string expected = "ABC" + std::string(61, '0');
    EXPECT_EQ(failure([&] { installFromServer(installer, "notes", "/notes.zip", expected); }),
              "Hash mismatch. Expected: " + expected + ", got: " + Sha256::hex(zip));
    // A successful install reports 0.5 next, so its absence shows that the mismatch stops the
    // install before it goes on to extract.
    EXPECT_EQ(progress, (std::vector<double>{0.1, 0.4}));
    EXPECT_FALSE(fs::exists(apps / "notes"));
    EXPECT_TRUE(listTree(installer.tempDirectory()).empty());
    EXPECT_FALSE(logs.containsFragment("Hash verified"));
}

TEST_F(AppInstallerTest, BadStatusFailsTheDownload) {
    server.serve("/broken.zip", "oops", 500);
    AppInstaller installer(apps);
    EXPECT_EQ(failure([&] { installFromServer(installer, "notes", "/missing.zip"); }), "Download failed: HTTP 404");
    EXPECT_EQ(failure([&] { installFromServer(installer, "notes", "/broken.zip"); }), "Download failed: HTTP 500");
    // One 0.1 from each of the two attempts, which share the list. Neither reaches 0.4, because
    // the status is checked before the download counts as done.
    EXPECT_EQ(progress, (std::vector<double>{0.1, 0.1}));
    EXPECT_FALSE(fs::exists(apps));
}

TEST_F(AppInstallerTest, TransportFailureIsPassedOn) {
    std::string deadURL;
    {
        // The inner scope destroys this server before the install starts, so the URL names a port
        // that it no longer serves.
        TestHttpServer closed;
        deadURL = closed.url("/notes.zip");
    }
    AppInstaller installer(apps);
    // The HTTP layer's own exception must arrive unwrapped; failure() would not catch it, hence
    // the direct check for the type.
    EXPECT_THROW(runSync(installer.install("notes", boost::urls::url(deadURL), std::nullopt)), HttpError);
}

TEST_F(AppInstallerTest, BundleProblemsAreInvalidBundles) {
    struct Case {
        const char* what;
        ZipBuilder zip;
        std::string message;
    };
    std::vector<Case> cases;
    // The manifest has to sit at the root of the archive; a single wrapping folder is not
    // stripped.
    cases.push_back({"nested one folder deep",
                     ZipBuilder().file("notes/manifest.json", manifest("notes")).file("notes/index.html", "x"),
                     "Invalid app bundle: Missing manifest.json"});
    cases.push_back({"missing entry", ZipBuilder().file("manifest.json", manifest("notes", "1", "web/start.html")),
                     "Invalid app bundle: Missing entry file: web/start.html"});
    cases.push_back({"empty entry", ZipBuilder().file("manifest.json", manifest("notes", "1", "")).file("index.html", ""),
                     "Invalid app bundle: The manifest names no entry file"});
    // Existence is not enough for an entry: "web" is there after extraction, but as a folder, and
    // so counts as missing.
    cases.push_back({"entry naming a folder",
                     ZipBuilder().file("manifest.json", manifest("notes", "1", "web")).file("web/index.html", ""),
                     "Invalid app bundle: Missing entry file: web"});
    // The path check has to come before the check for existence, or a file that happens to exist
    // outside the bundle could pass as the entry.
    cases.push_back({"entry outside the bundle",
                     ZipBuilder().file("manifest.json", manifest("notes", "1", "../../../etc/hostname")),
                     "Invalid app bundle: Entry file outside the bundle: ../../../etc/hostname"});
    cases.push_back({"icon outside the bundle",
                     ZipBuilder()
                         .file("manifest.json", R"({"id": "notes", "name": "N", "version": "1", "entry": "i.html",
                                                   "icon": "/etc/hostname"})")
                         .file("i.html", ""),
                     "Invalid app bundle: Icon outside the bundle: /etc/hostname"});
    for (auto& item : cases) {
        SCOPED_TRACE(item.what);
        // The fixture's list is shared by all the cases, so without this the second case would
        // also see the values of the first.
        progress.clear();
        server.serve("/notes.zip", item.zip.bytes());
        AppInstaller installer(apps);
        EXPECT_EQ(failure([&] { installFromServer(installer, "notes", "/notes.zip"); }), item.message);
        // Each case downloads and unpacks, then fails in validation after 0.7. The 0.8 that the ID
        // mismatch test sees is not reached.
        EXPECT_EQ(progress, (std::vector<double>{0.1, 0.4, 0.5, 0.7}));
        EXPECT_FALSE(fs::exists(apps / "notes"));
        EXPECT_TRUE(listTree(installer.tempDirectory()).empty());
    }
}

TEST_F(AppInstallerTest, UndecodableManifestIsPassedOn) {
    // The manifest is well-formed JSON but lacks name, version and entry. The decoder's exception
    // is expected as it is, not turned into an invalid bundle error.
    server.serve("/notes.zip", ZipBuilder().file("manifest.json", R"({"id": "notes"})").file("index.html", "").bytes());
    AppInstaller installer(apps);
    EXPECT_THROW(installFromServer(installer, "notes", "/notes.zip"), JSONDecodingError);
}

TEST_F(AppInstallerTest, ManifestIdMustMatchTheRegistryId) {
    // The bundle itself is valid, so the install passes validation and reports 0.8 before the IDs
    // are compared. Neither ID may get a folder.
    server.serve("/notes.zip", bundle("other").bytes());
    AppInstaller installer(apps);
    EXPECT_EQ(failure([&] { installFromServer(installer, "notes", "/notes.zip"); }),
              "App ID mismatch. Expected: notes, got: other");
    EXPECT_EQ(progress, (std::vector<double>{0.1, 0.4, 0.5, 0.7, 0.8}));
    EXPECT_FALSE(fs::exists(apps / "notes"));
    EXPECT_FALSE(fs::exists(apps / "other"));
}

TEST_F(AppInstallerTest, IdsThatAreNotPlainFolderNamesAreRefusedBeforeTouchingTheDisk) {
    AppInstaller installer(apps);
    // Joined to the apps folder, "" and "." name that folder itself, ".." its parent, and
    // "../Apps" the apps folder again, so an uninstall that accepted them could delete every app.
    // "a/b" would reach below a direct child. Install and uninstall refuse the same IDs with
    // different messages.
    for (const char* id : {"", ".", "..", "a/b", "../Apps"}) {
        EXPECT_EQ(failure([&] { installFromServer(installer, id, "/x.zip"); }), std::string("Invalid app bundle: ") + id);
        EXPECT_EQ(failure([&] { runSync(installer.uninstall(id)); }), std::string("App not installed: ") + id);
    }
    // No request and no progress value, not even 0.1, shows that the ID is checked before any
    // other work.
    EXPECT_EQ(server.requestCount("/x.zip"), 0);
    EXPECT_FALSE(fs::exists(installer.tempDirectory()));
    EXPECT_TRUE(progress.empty());
}

TEST_F(AppInstallerTest, ReinstallReplacesTheOldFilesCompletely) {
    // Each version has a file that the other lacks. Copying version 2 over version 1 would leave
    // old-only.js behind, so the old folder has to go as a whole.
    server.serve("/v1.zip", bundle("notes", "1").file("old-only.js", "old").bytes());
    server.serve("/v2.zip", bundle("notes", "2").file("new-only.js", "new").bytes());
    AppInstaller installer(apps);
    installFromServer(installer, "notes", "/v1.zip");
    EXPECT_TRUE(fs::exists(apps / "notes" / "old-only.js"));
    auto updated = installFromServer(installer, "notes", "/v2.zip");
    EXPECT_EQ(updated.version, "2");
    EXPECT_FALSE(fs::exists(apps / "notes" / "old-only.js"));
    EXPECT_EQ(test::readFileText(apps / "notes" / "new-only.js"), "new");
}

TEST_F(AppInstallerTest, LocalInstallUsesTheManifestId) {
    auto file = root / "picked.zip";
    bundle("tasks", "3.1").writeTo(file);
    // The picked file belongs to the user, so its bytes are kept for a later comparison: the
    // installer may read it but not move, change or delete it.
    auto before = test::readFileText(file);
    // An app folder already exists with a file that is not in the bundle; the exact tree compared
    // below proves that a local install also replaces and does not merge.
    fs::create_directories(apps / "tasks");
    std::ofstream(apps / "tasks" / "stale.txt") << "old";

    AppInstaller installer(apps);
    auto installed = runSync(installer.installFromLocalFile(file, [this](double value) { progress.push_back(value); }));
    EXPECT_EQ(installed.id, "tasks");
    EXPECT_EQ(installed.bundlePath, apps / "tasks");
    EXPECT_EQ(listTree(apps / "tasks"), (std::vector<std::string>{"index.html", "js", "js/app.js", "manifest.json"}));
    // A local install has its own shorter sequence, without the 0.1, 0.4 and 0.8 of a server
    // install.
    EXPECT_EQ(progress, (std::vector<double>{0.2, 0.5, 0.7, 0.9, 1.0}));
    EXPECT_EQ(test::readFileText(file), before);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "[AppInstaller] Installing from local file: " + file.string(),
                                "[AppInstaller] Installed App tasks v3.1 from local file",
                            }));
    EXPECT_TRUE(listTree(installer.tempDirectory()).empty());
}

TEST_F(AppInstallerTest, LocalInstallRefusesAnIdThatIsNotAPlainFolderName) {
    fs::create_directories(apps / "keep");
    // A local install has no expected ID to compare with, so the manifest alone names the target
    // folder. With ".." that would be the parent of the apps folder and with "." the apps folder
    // itself; replacing either would wipe other apps, which the "keep" folder stands for.
    for (const char* id : {"..", "."}) {
        auto file = root / "bad.zip";
        ZipBuilder().file("manifest.json", manifest(id)).file("index.html", "").writeTo(file);
        AppInstaller installer(apps);
        progress.clear();
        EXPECT_EQ(failure([&] {
                      runSync(installer.installFromLocalFile(file, [this](double value) { progress.push_back(value); }));
                  }),
                  std::string("Invalid app bundle: ") + id);
        EXPECT_EQ(progress, (std::vector<double>{0.2, 0.5, 0.7}));
        EXPECT_EQ(listTree(apps), std::vector<std::string>{"keep"});
    }
}

TEST_F(AppInstallerTest, UninstallRemovesTheAppFolder) {
    server.serve("/notes.zip", bundle("notes").bytes());
    AppInstaller installer(apps);
    installFromServer(installer, "notes", "/notes.zip");
    runSync(installer.uninstall("notes"));
    EXPECT_FALSE(fs::exists(apps / "notes"));
    EXPECT_TRUE(logs.contains("[AppInstaller] Uninstalled notes"));
    // A second uninstall is an error and not a silent success, because the folder is already gone.
    EXPECT_EQ(failure([&] { runSync(installer.uninstall("notes")); }), "App not installed: notes");
}

// Hostile archives through both install paths: refused by the extractor, nothing written
// outside the installer's temporary folder, nothing installed.
TEST_F(AppInstallerTest, HostileArchivesChangeNothingOutsideTheTemporaryFolder) {
    auto outside = root / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "victim.txt") << "original";
    // Five ways to write outside the target: a path that climbs with "..", an absolute path, a
    // link to an absolute folder, a link to a relative folder, and a file with the same name as a
    // link, which would write through to victim.txt. Each starts from a valid bundle, so the extra
    // entries are the only reason to refuse it.
    std::vector<ZipBuilder> hostile;
    hostile.push_back(bundle("notes").file("../../../../outside/evil.txt", "x"));
    hostile.push_back(bundle("notes").file((outside / "evil.txt").string(), "x"));
    hostile.push_back(bundle("notes").symlink("link", outside.string()).file("link/evil.txt", "x"));
    hostile.push_back(bundle("notes").symlink("link", "../../../../outside").file("link/evil.txt", "x"));
    hostile.push_back(bundle("notes").symlink("victim", (outside / "victim.txt").string()).file("victim", "x"));

    AppInstaller installer(apps);
    for (size_t i = 0; i < hostile.size(); ++i) {
        SCOPED_TRACE(i);
        server.serve("/notes.zip", hostile[i].bytes());
        EXPECT_THROW(installFromServer(installer, "notes", "/notes.zip"), ZipError);
        hostile[i].writeTo(root / "hostile.zip");
        EXPECT_THROW(runSync(installer.installFromLocalFile(root / "hostile.zip")), ZipError);

        EXPECT_EQ(listTree(outside), std::vector<std::string>{"victim.txt"});
        EXPECT_EQ(test::readFileText(outside / "victim.txt"), "original");
        EXPECT_FALSE(fs::exists(apps / "notes"));
        // Walks the whole root, so a stray file is found wherever it lands. The data folder is not
        // among the allowed names, which means that even an empty apps folder would fail here.
        for (const auto& name : listTree(root.path())) {
            bool allowed = name.starts_with("tmp") || name.starts_with("outside") || name == "hostile.zip";
            EXPECT_TRUE(allowed) << name;
        }
    }
}

// A bundle of about a megabyte that expands past 1 GiB: refused on both paths before the
// disk fills, nothing installed, nothing left in the temporary folder.
TEST_F(AppInstallerTest, BundleThatExpandsPastTheSizeCapIsRefused) {
    // The padding alone is 1073741825 bytes, one more than the limit named in the message. Zeros
    // compress so well that the zip stays small.
    const auto bomb = bundle("notes").zeros("assets/padding.bin", (1ull << 30) + 1).bytes();
    // Keeps the archive itself below 2 MiB, so the refusal can only concern the expanded size.
    ASSERT_LT(bomb.size(), 2u << 20);
    server.serve("/notes.zip", bomb);
    AppInstaller installer(apps);
    const std::string refusal = "Refused archive whose files add up to more than 1073741824 bytes";
    // Caught by hand because the text matters as well as the type, and failure() handles only
    // AppInstallerError.
    try {
        installFromServer(installer, "notes", "/notes.zip");
        ADD_FAILURE() << "installed";
    } catch (const ZipError& error) {
        EXPECT_EQ(std::string(error.what()), refusal);
    }
    std::ofstream(root / "picked.zip", std::ios::binary) << bomb;
    try {
        runSync(installer.installFromLocalFile(root / "picked.zip"));
        ADD_FAILURE() << "installed from the local file";
    } catch (const ZipError& error) {
        EXPECT_EQ(std::string(error.what()), refusal);
    }
    EXPECT_FALSE(fs::exists(apps / "notes"));
    EXPECT_TRUE(listTree(installer.tempDirectory()).empty());
}

TEST_F(AppInstallerTest, InstallsOfTheSameAppAtOnceDoNotShareFiles) {
    server.serve("/a.zip", bundle("notes", "1").bytes());
    server.serve("/b.zip", bundle("notes", "2").bytes());
    AppInstaller installer(apps);
    auto& context = threadContext();
    int finished = 0;
    std::vector<std::string> versions;
    // Both installs are spawned before the context runs, so their steps can interleave. runSync
    // would finish the first before the second began.
    for (const char* path : {"/a.zip", "/b.zip"}) {
        asio::co_spawn(context, installer.install("notes", boost::urls::url(server.url(path)), std::nullopt),
                       [&](std::exception_ptr error, AppManifest installed) {
                           EXPECT_FALSE(error);
                           if (!error) versions.push_back(installed.version);
                           // Counted on failure too, otherwise the loop below would never end. The
                           // handler holds references to locals, so the test must not leave before
                           // both have finished.
                           ++finished;
                       });
    }
    while (finished < 2) {
        // An io_context that ran out of work is stopped, and run_one() then returns at once until
        // it is restarted.
        if (context.stopped()) context.restart();
        context.run_one();
    }
    EXPECT_EQ(versions.size(), 2u);
    auto installed = AppInstaller::validateBundle(apps / "notes");
    // The install that finishes last must own the folder: if /a.zip completes second, version "1"
    // is on disk. Matching the last version shows that the later replacement took effect.
    EXPECT_EQ(installed.version, versions.back());
    EXPECT_TRUE(listTree(installer.tempDirectory()).empty());
}

// The system temporary folder is often a tmpfs while the apps folder is on disk, so the
// extracted folder cannot simply be renamed into place.
TEST_F(AppInstallerTest, InstallsWhenTheTemporaryFolderIsOnAnotherFileSystem) {
    struct stat shm {}, data {};
    // Differing device numbers prove that there are two file systems, between which rename()
    // fails. Without that the test would pass while proving nothing, so it is skipped.
    if (stat("/dev/shm", &shm) != 0 || stat(root.path().c_str(), &data) != 0 || shm.st_dev == data.st_dev) {
        GTEST_SKIP() << "no second file system for the temporary folder here";
    }
    // mkdtemp replaces the X characters in place, so afterwards this string holds the real folder
    // name and the later lines can use it as a path.
    std::string pattern = "/dev/shm/folivar-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // A shared_ptr calls its deleter even for a null pointer, so the folder is removed on every
    // way out of the test, including a throw. It is declared after the string it refers to and so
    // is destroyed before it.
    std::shared_ptr<void> cleanup(nullptr, [&](void*) { fs::remove_all(pattern); });
    setenv("TMPDIR", pattern.c_str(), 1);

    // A link that stays inside the bundle is allowed, and it tests that moving between file
    // systems keeps links as links.
    server.serve("/notes.zip", bundle("notes").symlink("js/current.js", "app.js").bytes());
    AppInstaller installer(apps);
    EXPECT_EQ(installer.tempDirectory(), fs::path(pattern) / "FolivarAppInstaller");
    installFromServer(installer, "notes", "/notes.zip");
    bundle("tasks").writeTo(root / "tasks.zip");
    runSync(installer.installFromLocalFile(root / "tasks.zip"));

    EXPECT_EQ(listTree(apps), (std::vector<std::string>{"notes", "notes/index.html", "notes/js", "notes/js/app.js",
                                                        "notes/js/current.js", "notes/manifest.json", "tasks",
                                                        "tasks/index.html", "tasks/js", "tasks/js/app.js",
                                                        "tasks/manifest.json"}));
    EXPECT_TRUE(fs::is_symlink(apps / "notes" / "js" / "current.js"));
    // The relative target "app.js" resolves next to the link in the installed folder, whose file
    // holds "1". This would fail if the link still pointed into the temporary folder.
    EXPECT_EQ(test::readFileText(apps / "notes" / "js" / "current.js"), "1");
    EXPECT_TRUE(listTree(installer.tempDirectory()).empty());
}

// Pins the argument order, expected before actual, and shows that values are inserted as given,
// with "AB" and "cd" keeping their letter case.
TEST(AppInstallerError, Messages) {
    EXPECT_EQ(AppInstallerError::downloadFailed("HTTP 404").message(), "Download failed: HTTP 404");
    EXPECT_EQ(AppInstallerError::hashMismatch("AB", "cd").message(), "Hash mismatch. Expected: AB, got: cd");
    EXPECT_EQ(AppInstallerError::extractionFailed("x").message(), "Failed to extract app bundle: x");
    EXPECT_EQ(AppInstallerError::invalidBundle("y").message(), "Invalid app bundle: y");
    EXPECT_EQ(AppInstallerError::appIdMismatch("a", "b").message(), "App ID mismatch. Expected: a, got: b");
    EXPECT_EQ(AppInstallerError::appNotInstalled("z").message(), "App not installed: z");
}

}  // namespace
}  // namespace folivar
