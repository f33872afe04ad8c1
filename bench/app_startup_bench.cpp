// Start-up of the application state: from creating AppState (with a fresh core thread, as at
// process start) to isLoaded, on a namespace of 100 stores and 20 views with one installed
// app. The floor is the same local work called directly on one thread (registry open,
// system-store bootstrap, app scan, view listing); the ratio shows what the hops between the
// main actor and the core and the published-state updates add. Process launch, GTK start-up
// and the keychain read are not included (the session bus leads nowhere here).
//
// Files go to $FOLIVAR_BENCH_DIR, or the system temporary folder when unset.
#include "app/AppState.h"
#include "app/support/TestMainActor.h"
#include "core/storage/UserDataDirectory.h"
#include "platform/Log.h"
#include "platform/Uuid.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace folivar;

constexpr int storeCount = 100;
constexpr int viewCount = 20;

// One data home with the namespace, made once for every benchmark of the run.
struct StartUpData {
    fs::path dataHome;
    fs::path root;

    StartUpData() {
        const char* base = std::getenv("FOLIVAR_BENCH_DIR");
        dataHome = fs::path(base ? base : fs::temp_directory_path().string()) /
                   ("app-startup-bench-" + Uuid::random().lowercaseString());
        root = dataHome / "Folivar";
        ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        ::unsetenv("FOLIVAR_INSTANCE");
        ::unsetenv("FOLIVAR_ENV");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/folivar-bench-bus", 1);

        auto app = root / "Apps" / "notes";
        fs::create_directories(app);
        std::ofstream(app / "manifest.json") << R"({"id": "notes", "name": "Notes", "version": "1.0.0", "entry": "index.html"})";
        std::ofstream(app / "index.html") << "<h1>Notes</h1>";

        auto directory = UserDataDirectory::getDataDirectory(std::nullopt, root);
        fs::create_directories(directory);
        auto stores = std::make_shared<StoreManager>(directory);
        runSync(stores->bootstrapSystemStore());
        for (int i = 0; i < storeCount; ++i) runSync(stores->createStore("Store " + std::to_string(i), {"bench"}, false));
        ViewManager views(stores);
        JSONObject config;
        for (int i = 0; i < viewCount; ++i) {
            runSync(views.createView("notes", "View " + std::to_string(i), "#bench", std::nullopt, config));
        }
    }
    ~StartUpData() {
        std::error_code ignored;
        fs::remove_all(dataHome, ignored);
    }
};

StartUpData& data() {
    static StartUpData prepared;
    return prepared;
}

void silenceLog() {
    Log::setSink([](const std::string&) {});
}

void BM_AppStateCreateToLoaded(benchmark::State& state) {
    data();
    silenceLog();
    AppState::Settings settings;
    settings.registryURL = "http://127.0.0.1:9/index.json";
    for (auto _ : state) {
        auto main = std::make_unique<test::TestMainActor>();
        auto appState = AppState::create(main->executor(), main->coreExecutor(), settings);
        if (!main->runUntil([&] { return appState->isLoaded(); })) state.SkipWithError("not loaded");
        state.PauseTiming();
        if (appState->views().size() != viewCount) state.SkipWithError("views missing");
        main->runFor(std::chrono::milliseconds(30));
        appState.reset();
        main.reset();
        state.ResumeTiming();
    }
    Log::setSink({});
}
BENCHMARK(BM_AppStateCreateToLoaded)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_LocalStartUpWorkFloor(benchmark::State& state) {
    data();
    silenceLog();
    auto directory = UserDataDirectory::getDataDirectory(std::nullopt, data().root);
    for (auto _ : state) {
        auto stores = std::make_shared<StoreManager>(directory);
        runSync(stores->bootstrapSystemStore());
        AppManager apps(data().root / "Apps");
        benchmark::DoNotOptimize(runSync(apps.scanApps()));
        ViewManager views(stores);
        auto list = runSync(views.listViews());
        if (list.size() != viewCount) state.SkipWithError("views missing");
    }
    Log::setSink({});
}
BENCHMARK(BM_LocalStartUpWorkFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
