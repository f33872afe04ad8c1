// Installing a 20 MB app bundle of 2,000 small files from a server on 127.0.0.1, next to
// `unzip` of the same file as the floor.
#include "core/apps/AppInstaller.h"
#include "platform/Log.h"
#include "platform/Sha256.h"
#include "platform/Zip.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"
#include "support/ZipBuilder.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

namespace {

namespace fs = std::filesystem;
using namespace folivar;

// Times four ways of getting the same archive onto disk. A shared fixture builds the zip once,
// serves it over HTTP and writes it to a file; the two install benchmarks fetch it by URL, while
// the extract and unzip benchmarks read the file. After its loop each benchmark calls setBytes, so
// all rows report throughput against the same archive size.
constexpr int fileCount = 2000;
constexpr size_t fileSize = 10 * 1024;  // random bytes: the archive stays about 20 MB

// Members are initialised in order of declaration, and zipPath is built from dir, so dir has to
// stay above it.
struct Fixture {
    test::TempDir dir;
    test::TestHttpServer server;
    std::string bundle;
    std::string hash;
    fs::path zipPath = dir / "bundle.zip";

    Fixture() {
        // The fixed seed gives the same file contents, and so comparable work, on every run.
        std::mt19937_64 random(42);
        test::ZipBuilder zip;
        zip.file("manifest.json", R"({"id": "bench", "name": "Bench", "version": "1", "entry": "index.html"})")
            .file("index.html", "<p>bench</p>");
        // i / 100 spreads the files over 20 folders of 100: file 1999 lands in assets/19.
        for (int i = 0; i < fileCount; ++i) {
            std::string content(fileSize, '\0');
            for (auto& byte : content) byte = static_cast<char>(random());
            zip.file("assets/" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".bin", std::move(content));
        }
        bundle = zip.bytes();
        hash = Sha256::hex(bundle);
        zip.writeTo(zipPath);
        server.serve("/bench.zip", bundle);
        // Drops log lines so that writing them does not count in the timings.
        Log::setSink([](const std::string&) {});
    }
};

// Built on the first call. Each benchmark calls this before its loop, which keeps building and
// hashing the archive out of the measured time.
Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void setBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fixture().bundle.size()));
    state.counters["files"] = fileCount;
    state.counters["zipMB"] = static_cast<double>(fixture().bundle.size()) / (1024.0 * 1024.0);
}

void BM_InstallFromLocalServer(benchmark::State& state) {
    auto& f = fixture();
    test::TempDir apps;
    AppInstaller installer(apps / "Apps");
    boost::urls::url url(f.server.url("/bench.zip"));
    // The apps folder is made once, so every iteration after the first installs over the same app
    // id.
    for (auto _ : state) {
        runSync(installer.install("bench", url, f.hash));
    }
    setBytes(state);
}
BENCHMARK(BM_InstallFromLocalServer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InstallFromLocalServerWithoutHash(benchmark::State& state) {
    auto& f = fixture();
    test::TempDir apps;
    AppInstaller installer(apps / "Apps");
    boost::urls::url url(f.server.url("/bench.zip"));
    for (auto _ : state) {
        // Same install with no expected hash; the gap to the row above is what passing one costs.
        runSync(installer.install("bench", url, std::nullopt));
    }
    setBytes(state);
}
BENCHMARK(BM_InstallFromLocalServerWithoutHash)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExtractOnly(benchmark::State& state) {
    auto& f = fixture();
    test::TempDir out;
    for (auto _ : state) {
        // The removal is timed too, as it is in BM_UnzipCommand, so the two rows stay comparable.
        fs::remove_all(out / "x");
        Zip::extractAll(f.zipPath, out / "x");
    }
    setBytes(state);
}
BENCHMARK(BM_ExtractOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the system's unzip on the same archive into a fresh folder.
void BM_UnzipCommand(benchmark::State& state) {
    auto& f = fixture();
    test::TempDir out;
    // -o stops unzip from asking before it overwrites, which would block the run.
    std::string command = "unzip -q -o '" + f.zipPath.string() + "' -d '" + (out / "x").string() + "'";
    for (auto _ : state) {
        fs::remove_all(out / "x");
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("unzip failed");
            // SkipWithError only marks the run as failed; leaving the loop takes the break.
            break;
        }
    }
    setBytes(state);
}
BENCHMARK(BM_UnzipCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
