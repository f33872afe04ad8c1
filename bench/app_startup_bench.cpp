// Start-up of the application state: from creating AppState (with a fresh core thread, as at
// process start) to isLoaded, on a namespace of 100 stores and 20 views with one installed
// app. The floor is the same local work called directly on one thread (registry open,
// system-store bootstrap, app scan, view listing); the ratio shows what the hops between the
// main actor and the core and the published-state updates add. Process launch, GTK start-up
// and the keychain read are not included there (the session bus leads nowhere).
//
// BM_ProcessStartToLoaded starts the real folivar program over the same folders and times it
// from the launch to the line start-up writes right after setting isLoaded ("Skipping sync",
// the namespace being anonymous): process start, GTK, the session bus and the keychain read
// included. BM_ProcessStartToFirstPage times the same launch until the selected view's page
// has loaded in its web view, which start-up leaves until the loaded window has been drawn.
// Both need a display and a session bus: run the program under
// tests/app/support/with-display.sh.
//
// Files go to $FOLIVAR_BENCH_DIR, or the system temporary folder when unset.
#include "app/AppState.h"
#include "app/support/TestMainActor.h"
#include "core/storage/UserDataDirectory.h"
#include "platform/Log.h"
#include "platform/Uuid.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace folivar;

constexpr int storeCount = 100;
constexpr int viewCount = 20;

// One data home with the namespace, made once for every benchmark of the run.
struct StartUpData {
    fs::path dataHome;
    fs::path root;
    // The session bus the benchmark was started with, before the in-process ones lose it.
    std::string sessionBus;

    StartUpData() {
        if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) sessionBus = bus;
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

// Starts the program with its output on a pipe and reads until `line` has been written; false
// when the program ends (or closes its output) first.
bool launchUntilLine(const std::string& line) {
    int output[2];
    if (::pipe(output) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    posix_spawn_file_actions_addclose(&actions, output[1]);
    std::string program = FOLIVAR_APP_BINARY;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    bool started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);

    bool seen = false;
    std::string text;
    char buffer[4096];
    ssize_t count = 0;
    while (started && !seen && (count = ::read(output[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(count));
        seen = text.find(line) != std::string::npos;
    }
    ::close(output[0]);
    if (started) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return seen;
}

// Launches the program until it writes `line`, once untimed and then once per iteration.
void timeLaunchesUntilLine(benchmark::State& state, const std::string& line) {
    if (std::getenv("DISPLAY") == nullptr || data().sessionBus.empty()) {
        state.SkipWithError("needs a display and a session bus: run under tests/app/support/with-display.sh");
        return;
    }
    // The program reads the data home prepared above, on the real session bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", data().sessionBus.c_str(), 1);
    // The first launch on a fresh session bus also starts the keyring daemon (D-Bus activation,
    // about two seconds), which a desktop session has running already: not timed.
    const std::string failure = "the program ended before writing: " + line;
    if (!launchUntilLine(line)) {
        state.SkipWithError(failure.c_str());
        return;
    }
    for (auto _ : state) {
        if (!launchUntilLine(line)) {
            state.SkipWithError(failure.c_str());
            break;
        }
    }
}

void BM_ProcessStartToLoaded(benchmark::State& state) {
    timeLaunchesUntilLine(state, "[App] Skipping sync - not logged in (running in offline mode)");
}
BENCHMARK(BM_ProcessStartToLoaded)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_ProcessStartToFirstPage(benchmark::State& state) {
    // The oldest view is selected at start-up.
    timeLaunchesUntilLine(state, "[AppWebView] Loaded: View 0");
}
BENCHMARK(BM_ProcessStartToFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
