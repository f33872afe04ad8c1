// Store hot paths on real files: writes of small objects (with the share spent in fsync),
// opening a store of 10,000 keys, receiving 1,000 documents in one sync or live frame beside
// the same files written as a group, and a scan of 10,000 rows with a prefix and a filter
// beside a bare SQLite SELECT plus JSON parse of the same rows as the floor.
//
// Files go to $FOLIVAR_BENCH_DIR, or the system temporary folder when unset; use a folder on the
// disk you care about (a tmpfs makes fsync free).
#include "core/storage/Store.h"
#include "core/storage/StoreManager.h"
#include "core/sync/SyncEngine.h"
#include "core/sync/SyncError.h"
#include "platform/Base64.h"
#include "platform/Log.h"
#include "SteadyAllocator.h"

#include <boost/asio/co_spawn.hpp>

#include <benchmark/benchmark.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace folivar;
using Clock = std::chrono::steady_clock;

std::atomic<std::int64_t> fsyncNanos{0};
// Set while the shared fixture store is written: its files need not reach the disk, and
// skipping the flushes makes a 10,000-key store quick to build.
std::atomic<bool> skipSync{false};
std::atomic<std::int64_t> fsyncCalls{0};

template <class Call>
int timedSync(Call call) {
    if (skipSync) return 0;
    const auto start = Clock::now();
    const int result = call();
    fsyncNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    ++fsyncCalls;
    return result;
}

}  // namespace

// Wrappers that time every fsync and fdatasync of the process (AtomicFile and SQLite).
extern "C" int fsync(int fd) {
    static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    return timedSync([&] { return real(fd); });
}
extern "C" int fdatasync(int fd) {
    static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
    return timedSync([&] { return real(fd); });
}

namespace {

struct BenchDir {
    fs::path path;
    BenchDir() {
        const char* base = std::getenv("FOLIVAR_BENCH_DIR");
        std::string pattern = ((base && *base) ? fs::path(base) : fs::temp_directory_path()) / "folivar-bench-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~BenchDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

StoreMetadata benchMetadata() { return StoreMetadata{"BENCH", "Bench", {}, false, Timestamp{}, {}}; }

JSONValue smallObject(int i) {
    return JSONObject{{"type", "task"}, {"title", "Task number " + std::to_string(i)}, {"done", i % 2 == 0},
                      {"owner", "me"}, {"n", i}};
}

// The size of the document file of one small object, as the store writes it.
std::size_t smallObjectFileSize();

std::string taskKey(int i) {
    char key[32];
    std::snprintf(key, sizeof key, "task:%05d", i);
    return key;
}

void quiet() { Log::setSink([](const std::string&) {}); }

std::size_t smallObjectFileSize() {
    static const std::size_t size = [] {
        quiet();
        BenchDir dir;
        Store store(benchMetadata(), dir.path / "probe");
        runSync(store.set(taskKey(0), smallObject(0)));
        return static_cast<std::size_t>(fs::file_size(dir.path / "probe" / "objects" / (Store::fileSafeKey(taskKey(0)) + ".automerge")));
    }();
    return size;
}

// 1,000 sets of small objects to distinct keys of a fresh store, per iteration (only the sets
// are timed).
void StoreSet1000(benchmark::State& state) {
    quiet();
    std::int64_t writes = 0;
    std::int64_t totalNanos = 0;
    std::int64_t syncNanos = 0;
    std::int64_t syncCalls = 0;
    for (auto _ : state) {
        BenchDir dir;
        Store store(benchMetadata(), dir.path / "store");
        const auto syncBefore = fsyncNanos.load();
        const auto callsBefore = fsyncCalls.load();
        const auto start = Clock::now();
        for (int i = 0; i < 1000; ++i) runSync(store.set(taskKey(i), smallObject(i)));
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        syncNanos += fsyncNanos.load() - syncBefore;
        syncCalls += fsyncCalls.load() - callsBefore;
        totalNanos += elapsed;
        writes += 1000;
        state.SetIterationTime(static_cast<double>(elapsed) / 1e9);
    }
    const auto perWrite = [&](double total) { return total / static_cast<double>(writes); };
    state.counters["sets/s"] = 1e9 / perWrite(static_cast<double>(totalNanos));
    state.counters["us/set"] = perWrite(static_cast<double>(totalNanos)) / 1e3;
    state.counters["fsync_us/set"] = perWrite(static_cast<double>(syncNanos)) / 1e3;
    state.counters["fsync_share_%"] = 100.0 * static_cast<double>(syncNanos) / static_cast<double>(totalNanos);
    state.counters["fsyncs/set"] = perWrite(static_cast<double>(syncCalls));
}
BENCHMARK(StoreSet1000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

// A store folder of 10,000 task keys plus 1,000 others, written once for the benchmarks below.
const fs::path& bigStore() {
    static BenchDir dir;
    static fs::path path = [] {
        quiet();
        skipSync = true;
        auto folder = dir.path / "big";
        Store store(benchMetadata(), folder);
        for (int i = 0; i < 10000; ++i) runSync(store.set(taskKey(i), smallObject(i)));
        for (int i = 0; i < 1000; ++i) runSync(store.set("note:" + std::to_string(i), JSONObject{{"type", "note"}}));
        skipSync = false;
        return folder;
    }();
    return path;
}

void StoreOpen10000(benchmark::State& state) {
    const auto& folder = bigStore();
    for (auto _ : state) {
        Store store(benchMetadata(), folder);
        benchmark::DoNotOptimize(store.documents().size());
    }
    state.counters["keys"] = 11000;
}
BENCHMARK(StoreOpen10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// What sync start needs after opening: every key's heads, from the index and one folder listing.
void StoreOpenAndHeads10000(benchmark::State& state) {
    const auto& folder = bigStore();
    for (auto _ : state) {
        Store store(benchMetadata(), folder);
        auto heads = runSync(store.getHeadsMap());
        if (heads.size() != 11000 || !store.documents().empty()) state.SkipWithError("the heads forced a load");
        benchmark::DoNotOptimize(heads);
    }
    state.counters["keys"] = 11000;
}
BENCHMARK(StoreOpenAndHeads10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first opening of an index without stamps: every document is read, as every opening once did.
void StoreOpenFromOldIndex10000(benchmark::State& state) {
    const auto& folder = bigStore();
    for (auto _ : state) {
        state.PauseTiming();
        {
            SQLite::Database db((folder / "index.sqlite").string(), SQLite::OPEN_READWRITE);
            db.exec("UPDATE objects SET heads = NULL, fileId = NULL");
        }
        state.ResumeTiming();
        Store store(benchMetadata(), folder);
        benchmark::DoNotOptimize(store.documents().size());
    }
    state.counters["keys"] = 11000;
}
BENCHMARK(StoreOpenFromOldIndex10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// An opening that finds the index behind its files (a later generation noted on objects/, as
// after an older index.sqlite was put back): every row is checked against its file.
void StoreOpenBehindFiles10000(benchmark::State& state) {
    const auto& folder = bigStore();
    std::int64_t generation = 1'000'000;
    for (auto _ : state) {
        state.PauseTiming();
        const auto noted = std::to_string(++generation);
        if (::setxattr((folder / "objects").c_str(), "user.folivar.generation", noted.data(), noted.size(), 0) != 0) {
            state.SkipWithError("the file system keeps no extended attributes");
            break;
        }
        state.ResumeTiming();
        Store store(benchMetadata(), folder);
        benchmark::DoNotOptimize(store.documents().size());
    }
    state.counters["keys"] = 11000;
}
BENCHMARK(StoreOpenBehindFiles10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of opening: reading the key list of the same index.
void SqliteSelectKeys10000(benchmark::State& state) {
    for (auto _ : state) {
        SQLite::Database db((bigStore() / "index.sqlite").string(), SQLite::OPEN_READONLY);
        SQLite::Statement select(db, "SELECT key FROM objects ORDER BY key");
        std::vector<std::string> keys;
        while (select.executeStep()) keys.push_back(select.getColumn(0).getString());
        benchmark::DoNotOptimize(keys);
    }
    state.counters["keys"] = 11000;
}
BENCHMARK(SqliteSelectKeys10000)->Unit(benchmark::kMillisecond)->UseRealTime();

ScanQuery taskQuery() { return ScanQuery{"task:", JSONObject{{"type", "task"}, {"owner", "me"}}}; }

void StoreScan10000(benchmark::State& state) {
    Store store(benchMetadata(), bigStore());
    std::size_t rows = 0;
    for (auto _ : state) {
        auto results = runSync(store.scan(taskQuery()));
        rows = results.size();
        benchmark::DoNotOptimize(results);
    }
    if (rows != 10000) state.SkipWithError("scan returned the wrong number of rows");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(StoreScan10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: one SELECT of the same rows and one JSON parse of each.
void SqliteSelectAndParse10000(benchmark::State& state) {
    SQLite::Database db((bigStore() / "index.sqlite").string(), SQLite::OPEN_READONLY);
    std::size_t rows = 0;
    for (auto _ : state) {
        SQLite::Statement select(db, "SELECT * FROM objects WHERE key >= ? AND key < ? AND type = ? ORDER BY key");
        select.bind(1, "task:");
        select.bind(2, "task;");
        select.bind(3, "task");
        std::vector<std::pair<std::string, JSONValue>> results;
        while (select.executeStep()) {
            results.emplace_back(select.getColumn("key").getString(),
                                 JSONValue::decode(select.getColumn("data").getString()));
        }
        rows = results.size();
        benchmark::DoNotOptimize(results);
    }
    if (rows != 10000) state.SkipWithError("select returned the wrong number of rows");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(SqliteSelectAndParse10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fresh device receiving 1,000 documents from the relay: the sync round that carries their
// changes arrives as one frame. Per iteration a fresh store takes the first round (which
// changes nothing) untimed, then the frame with the changes, timed: applied one message at a
// time as before (range 0) or as one group (range 1).
struct ReceivedFrame {
    std::vector<std::string> keys;
    std::vector<crdt::Bytes> firstRound;
};

// The floor's file half: `count` files of `bytes` created and written, then flushed 16 at a
// time (the disk merges the flushes of data already written), then one flush of their folder.
void writeFlushedFiles(const std::filesystem::path& folderPath, int count, const std::string& bytes) {
    std::vector<int> files;
    for (int i = 0; i < count; ++i) {
        const auto path = folderPath / (std::to_string(i) + ".automerge");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("floor write failed");
        }
        files.push_back(fd);
    }
    std::atomic<int> next{0};
    auto work = [&] {
        for (int i = next++; i < count; i = next++) {
            if (::fsync(files[i]) != 0 || ::close(files[i]) != 0) throw std::runtime_error("floor flush failed");
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 15; ++t) threads.emplace_back(work);
    work();
    for (auto& thread : threads) thread.join();
    const int folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(folder);
    ::close(folder);
}

// Writes back whatever earlier work left dirty, so a timed part does not pay for it.
void settleDisk() { ::sync(); }

// Seconds taken by the floor of receiving `count` documents: their files written as
// writeFlushedFiles does, in a fresh folder.
double fileFloorSeconds(int count) {
    const std::string bytes(smallObjectFileSize(), 'x');
    BenchDir dir;
    settleDisk();
    const auto start = Clock::now();
    writeFlushedFiles(dir.path, count, bytes);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds taken by the floor of 50 writes: 50 files of a small object's document size written
// as writeFlushedFiles does, then 50 rows of JSON text in one transaction of a database set up
// as the index is (write-ahead log, full synchronisation).
double writeFloorSeconds50() {
    const std::string bytes(smallObjectFileSize(), 'x');
    const std::string row = smallObject(0).encode();
    BenchDir dir;
    SQLite::Database database((dir.path / "floor.sqlite").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    database.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    database.exec("CREATE TABLE objects (key TEXT PRIMARY KEY, data TEXT NOT NULL)");
    SQLite::Statement insert(database, "INSERT OR REPLACE INTO objects (key, data) VALUES (?, ?)");
    settleDisk();
    const auto start = Clock::now();
    writeFlushedFiles(dir.path, 50, bytes);
    database.exec("BEGIN IMMEDIATE");
    for (int i = 0; i < 50; ++i) {
        insert.reset();
        insert.bind(1, taskKey(i));
        insert.bind(2, row);
        insert.exec();
    }
    database.exec("COMMIT");
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The shared disk's flush times drift by several times within a minute, so the disk-bound
// workloads also time their floor in each iteration, right after their own work (each timed
// part starting on a settled disk), and report its mean as "floor_ms": a ratio against it
// compares like with like.
void reportFloor(benchmark::State& state, double floorSeconds) {
    state.counters["floor_ms"] = floorSeconds * 1e3 / static_cast<double>(state.iterations());
}

std::vector<std::string> receivedKeys() {
    std::vector<std::string> keys;
    for (int i = 0; i < 1000; ++i) keys.push_back(taskKey(i));
    return keys;
}

// The 1,000 documents a peer sends, in a store of their own written without flushes.
struct SentDocuments {
    std::vector<std::string> keys = receivedKeys();
    BenchDir dir;
    Store store{benchMetadata(), dir.path / "source"};

    SentDocuments() {
        skipSync = true;
        for (int i = 0; i < 1000; ++i) runSync(store.set(keys[i], smallObject(i)));
        skipSync = false;
    }
};

void StoreReceiveFrame1000(benchmark::State& state) {
    quiet();
    const bool grouped = state.range(0) == 1;
    SentDocuments sent;
    const auto& keys = sent.keys;
    Store& source = sent.store;
    double floorSeconds = 0;
    for (auto _ : state) {
        BenchDir dir;
        Store store(benchMetadata(), dir.path / "store");
        std::vector<Store::RemoteMessage> frame;
        for (const auto& key : keys) {
            runSync(source.initSyncState(key));
            auto first = *runSync(source.generateSyncMessage(key));
            runSync(store.receiveSyncMessage(key, first));
            runSync(source.receiveSyncMessage(key, *runSync(store.generateSyncMessage(key))));
            frame.push_back({key, *runSync(source.generateSyncMessage(key))});
        }
        settleDisk();
        const auto start = Clock::now();
        if (grouped) {
            benchmark::DoNotOptimize(runSync(store.applyRemoteMessages(std::move(frame))));
        } else {
            for (auto& message : frame) benchmark::DoNotOptimize(runSync(store.receiveSyncMessage(message.key, std::move(message.data))));
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        floorSeconds += fileFloorSeconds(1000);
    }
    reportFloor(state, floorSeconds);
    state.counters["documents"] = 1000;
}
BENCHMARK(StoreReceiveFrame1000)->ArgName("grouped")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// A live frame of 1,000 new documents, as the relay forwards a batch another device wrote (its
// default live kind: one sync message per document). Per iteration a fresh namespace's engine
// takes the frame, timed: as one group (range 1) or one frame per document as before (range 0).
// Without a connection the replies are made but cannot be sent: the send's notConnected ends
// each frame after the work measured here.
class LiveFrameEngine : public SyncEngine {
public:
    using SyncEngine::SyncEngine;
    void receive(SyncRelayMessage message) {
        try {
            runSync(handleRelayMessage(std::move(message)));
        } catch (const SyncError&) {
        }
    }
};

// Sync messages from `source` that carry every change of each key, as base64 entries.
std::vector<SyncRelayMessage::DocChange> liveEntries(Store& source, const std::vector<std::string>& keys) {
    BenchDir peerDir;
    Store peer(benchMetadata(), peerDir.path / "peer");
    std::vector<SyncRelayMessage::DocChange> entries;
    for (const auto& key : keys) {
        runSync(source.initSyncState(key));
        runSync(peer.receiveSyncMessage(key, *runSync(source.generateSyncMessage(key))));
        runSync(source.receiveSyncMessage(key, *runSync(peer.generateSyncMessage(key))));
        const auto message = *runSync(source.generateSyncMessage(key));
        entries.push_back({key, Base64::encode(std::span<const std::uint8_t>(message))});
    }
    return entries;
}

void LiveFrame1000(benchmark::State& state) {
    quiet();
    const bool grouped = state.range(0) == 1;
    SentDocuments sent;
    const auto& keys = sent.keys;
    Store& source = sent.store;
    const std::string storeId = "LIVE";
    std::int64_t notified = 0;
    double floorSeconds = 0;
    for (auto _ : state) {
        BenchDir dir;
        ::setenv("XDG_CONFIG_HOME", (dir.path / "config").c_str(), 1);
        auto storeManager = std::make_shared<StoreManager>(dir.path);
        runSync(storeManager->createRemoteStore(storeId, "owner"));
        auto engine = std::make_shared<LiveFrameEngine>(storeManager, boost::urls::url("ws://127.0.0.1:9/relay"), dir.path);
        engine->setOnRemoteChange([&notified](std::string, std::string) -> Task<void> {
            ++notified;
            co_return;
        });
        auto entries = liveEntries(source, keys);
        using Live = SyncRelayMessage::LiveChangesMessage;
        settleDisk();
        const auto start = Clock::now();
        if (grouped) {
            engine->receive({Live{"live_changes", storeId, std::move(entries)}});
        } else {
            for (auto& entry : entries) engine->receive({Live{"live_changes", storeId, {std::move(entry)}}});
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        floorSeconds += fileFloorSeconds(1000);
    }
    reportFloor(state, floorSeconds);
    if (notified != static_cast<std::int64_t>(state.iterations()) * 1000) state.SkipWithError("not every document changed");
    state.counters["documents"] = 1000;
}
BENCHMARK(LiveFrame1000)->ArgName("grouped")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The floor of receiving on its own (the frame workloads also time it beside their own work).
void GroupedFileFlush1000(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(fileFloorSeconds(1000));
    state.counters["files"] = 1000;
}
BENCHMARK(GroupedFileFlush1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// 50 sets of small objects to distinct keys of a fresh store, timed: started together, as
// requests of several pages arriving at once are, so they share one flush (range 1), or one
// after another, each with its own flush (range 0).
void StoreSetTogether50(benchmark::State& state) {
    quiet();
    const bool together = state.range(0) == 1;
    double floorSeconds = 0;
    for (auto _ : state) {
        BenchDir dir;
        Store store(benchMetadata(), dir.path / "store");
        auto& context = threadContext();
        settleDisk();
        const auto start = Clock::now();
        if (together) {
            int finished = 0;
            for (int i = 0; i < 50; ++i) {
                asio::co_spawn(context, store.set(taskKey(i), smallObject(i)), [&finished](std::exception_ptr failure) {
                    if (failure) std::rethrow_exception(failure);
                    ++finished;
                });
            }
            while (finished < 50) {
                if (context.stopped()) context.restart();
                context.run_one();
            }
        } else {
            for (int i = 0; i < 50; ++i) runSync(store.set(taskKey(i), smallObject(i)));
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        floorSeconds += writeFloorSeconds50();
    }
    reportFloor(state, floorSeconds);
    state.counters["sets"] = 50;
}
BENCHMARK(StoreSetTogether50)->ArgName("together")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

// The floor of 50 writes on its own, for the bridge's rows (StoreSetTogether50 also times it
// beside its own work).
void GroupedWriteFloor50(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(writeFloorSeconds50());
    state.counters["files"] = 50;
}
BENCHMARK(GroupedWriteFloor50)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
