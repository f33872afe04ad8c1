// Live sync between two running instances of one user, as the journey test sets them up: a
// `set` in instance 1's page until the push that carries it arrives in instance 2's page, over
// the development relay on 127.0.0.1. Both times are read in the pages (the same wall clock of
// this machine); one write at a time, the next after the previous one has arrived. Prints p50,
// p95 and the largest of 200 writes.
//
// Needs what the journey test needs: run it as
//   tests/core/auth/with-keyring.sh xvfb-run -a tests/app/journey/with-x11.sh build/<preset>/bench/journey_bench
#include "JourneyInstance.h"
#include "support/DevServer.h"
#include "support/TempDir.h"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using folivar::test::JourneyInstance;

constexpr int writes = 200;
const std::string email = "ada@example.com";

void require(bool condition, const std::string& what, const JourneyInstance& program) {
    if (!condition) throw std::runtime_error(what + "\n--- instance " + program.instance() + " ---\n" + program.log());
}

// Signs the instance in through the sidebar's "Sign In" (its browser answers the login page),
// then starts it again: the restored login
// opens the user's namespace, where the first start with an app makes the "Personal" view.
std::unique_ptr<JourneyInstance> signedInWithView(const std::string& instance, const std::filesystem::path& home) {
    auto program = std::make_unique<JourneyInstance>(instance, home, email);
    std::filesystem::create_directories(program->appsFolder());
    std::filesystem::copy(std::filesystem::path(FOLIVAR_SOURCE_DIR) / "tests/fixtures/apps/journey-notes",
                          program->appsFolder() / "journey-notes", std::filesystem::copy_options::recursive);
    require(program->waitForLog("[App] Skipping sync"), "not loaded", *program);
    program->click("Sign In", "login-banner");
    require(program->waitForLog("[App] Set auth credentials for sync"), "not signed in", *program);
    program->call({{"op", "close"}});
    require(program->waitForExit(20s) == 0, "no clean exit", *program);

    program = std::make_unique<JourneyInstance>(instance, home, email);
    require(program->waitForLog("[App] Restored login for: " + email), "login not restored", *program);
    require(program->waitForLog("[App] Connected to sync relay"), "not connected", *program);
    program->waitFor("Journey Notes");
    return program;
}

double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

}  // namespace

int main() {
    try {
        folivar::test::DevServer server("--relay-port 7070 --auth-port 3001");
        folivar::test::TempDir home;
        auto writer = signedInWithView("1", home.path());
        const std::string storeId = json::value_to<std::string>(writer->openJourneyPage());
        writer->page("return await journey.write('bench', 'first');");

        // The store may have arrived before the restart; every start syncs it once, name and all.
        auto reader = signedInWithView("2", home.path());
        require(reader->waitForLog("[SyncEngine] Sync complete for store: " + storeId), "store not synced", *reader);
        require(json::value_to<std::string>(reader->openJourneyPage()) == storeId, "another store opened", *reader);

        std::vector<double> latencies;
        std::vector<double> localWrites;
        for (int i = 0; i < writes; ++i) {
            // The set's own answer in instance 1's page, then the push in instance 2's page.
            const json::array times = writer
                                          ->page("const sentAt = await journey.write('bench', 'write " +
                                                 std::to_string(i) +
                                                 "'); return [sentAt, performance.timeOrigin + performance.now()];")
                                          .as_array();
            const double sentAt = times.at(0).to_number<double>();
            const std::string script =
                "return journey.arrivals['item:bench@' + " + json::serialize(json::value(sentAt)) + "] ?? null;";
            auto deadline = std::chrono::steady_clock::now() + 10s;
            json::value arrival;
            while ((arrival = reader->page(script)).is_null()) {
                if (std::chrono::steady_clock::now() > deadline) {
                    throw std::runtime_error("write " + std::to_string(i) + " never arrived");
                }
            }
            latencies.push_back(arrival.to_number<double>() - sentAt);
            localWrites.push_back(times.at(1).to_number<double>() - sentAt);
        }
        std::printf("set in instance 1's page -> push in instance 2's page, %d writes: p50 %.1f ms, p95 %.1f ms, "
                    "max %.1f ms\n",
                    writes, percentile(latencies, 0.5), percentile(latencies, 0.95),
                    *std::max_element(latencies.begin(), latencies.end()));
        std::printf("of which the set's answer in instance 1's page: p50 %.1f ms, p95 %.1f ms\n",
                    percentile(localWrites, 0.5), percentile(localWrites, 0.95));
        for (auto* program : {writer.get(), reader.get()}) program->call({{"op", "close"}});
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "journey_bench: %s\n", error.what());
        return 1;
    }
}
