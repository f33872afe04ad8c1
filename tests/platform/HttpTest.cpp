/*
 * Tests Http::get and Http::download against a local server, with runSync driving most of the
 * transfers. An HTTP error status comes back as an ordinary result with its body, whereas a broken
 * transfer, a refused address or a body over the limit throws HttpError. One test closes the
 * worker pool during a transfer and therefore runs its coroutine on a separate core thread,
 * leaving the test thread free to watch.
 */
#include "platform/Http.h"

#include "platform/WorkerPool.h"
#include "support/FileBytes.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

namespace folivar {
namespace {

using test::TempDir;
using test::TestHttpServer;

TEST(Http, GetReturnsStatusAndBodyAndResumesOnCallerThread) {
    TestHttpServer server;
    server.serve("/index.json", "{\"ok\":true}");
    server.serve("/gone", "missing", 404);
    server.serve("/broken", "down", 503);

    auto caller = std::this_thread::get_id();
    auto response = runSync([&]() -> Task<HttpResponse> {
        auto result = co_await Http::get(server.url("/index.json"), 1024);
        // Checked after the co_await, where the coroutine could have resumed on another thread.
        // EXPECT is needed because ASSERT contains a plain return, which a coroutine does not
        // allow.
        EXPECT_EQ(std::this_thread::get_id(), caller);
        co_return result;
    }());
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"ok\":true}");

    EXPECT_EQ(runSync(Http::get(server.url("/gone"), 1024)).status, 404);
    EXPECT_EQ(runSync(Http::get(server.url("/broken"), 1024)).body, "down");
    EXPECT_EQ(runSync(Http::get(server.url("/unknown"), 1024)).status, 404);
    // Exactly one request for one get: nothing was probed or repeated.
    EXPECT_EQ(server.requestCount("/index.json"), 1);
}

TEST(Http, BodyOverTheLimitFailsCleanly) {
    TestHttpServer server;
    server.serve("/big", std::string(4096, 'x'));
    // The limit is inclusive: 4096 bytes pass with a limit of 4096 and fail with 4095.
    EXPECT_EQ(runSync(Http::get(server.url("/big"), 4096)).body.size(), 4096u);
    try {
        runSync(Http::get(server.url("/big"), 4095));
        FAIL() << "expected HttpError";
    } catch (const HttpError& error) {
        EXPECT_EQ(std::string(error.what()), "Response body larger than 4095 bytes");
    }
}

TEST(Http, TransportFailuresThrowHttpError) {
    unsigned short closedPort;
    {
        // The server lives only long enough to yield a port number; after this scope nothing of
        // ours listens there.
        TestHttpServer server;
        closedPort = server.port();
    }
    EXPECT_THROW(runSync(Http::get("http://127.0.0.1:" + std::to_string(closedPort) + "/x", 100)), HttpError);
    // Only http and https: a registry must not make us read local files.
    EXPECT_THROW(runSync(Http::get("file:///etc/hostname", 100)), HttpError);
    EXPECT_THROW(runSync(Http::get("not a url", 100)), HttpError);
}

// A quit closes the worker pool: a transfer that is waiting for an answer gives up within about
// a second instead of holding the quit until its time-out.
TEST(Http, TransferGivesUpWhenThePoolCloses) {
    boost::asio::io_context context;
    // Listening without accepting: the kernel completes the connection, nobody answers.
    boost::asio::ip::tcp::acceptor silent(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // Port 0 above lets the system pick a free port, so the real number has to be read back.
    std::string url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/index.json";

    std::promise<std::string> outcome;
    // After the promise its caller fulfils, so the core thread has ended before that goes.
    CoreExecutor core;
    auto caller = [&]() -> Task<void> {
        try {
            co_await Http::get(url, 1024);
            // Each branch fulfils the promise, so the test sees an end either way; this text would
            // fail the prefix check below.
            outcome.set_value("answered");
        } catch (const HttpError& error) {
            outcome.set_value(error.what());
        }
    };
    asio::co_spawn(core.executor(), caller, asio::detached);
    auto result = outcome.get_future();
    // Still pending after half a second, which shows that the transfer is waiting and did not
    // simply fail at once.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);

    auto closedAt = std::chrono::steady_clock::now();
    WorkerPool::close();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto gaveUpAfter = std::chrono::steady_clock::now() - closedAt;
    // The pool is shared by the whole process, so later transfers need it open again.
    WorkerPool::open();
    EXPECT_LT(gaveUpAfter, std::chrono::seconds(3));
    // rfind with position 0 tests for a prefix, so details after libcurl's message do not matter.
    EXPECT_EQ(result.get().rfind("Operation was aborted by an application callback", 0), 0u);
    EXPECT_TRUE(WorkerPool::waitUntilIdle(std::chrono::seconds(5)));
}

TEST(Http, DownloadWritesTheBodyToTheFile) {
    TestHttpServer server;
    TempDir dir;
    std::string body(300000, '\0');
    // Since 7 is odd, the pattern runs through all 256 byte values, zero and line breaks included,
    // before it repeats; a transfer that treats the body as text would show up.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    server.serve("/bundle.zip", body);
    server.serve("/missing.zip", "no such bundle", 404);

    EXPECT_EQ(runSync(Http::download(server.url("/bundle.zip"), dir / "a.zip", 1 << 20)), 200);
    EXPECT_EQ(test::readFileText(dir / "a.zip"), body);

    // The error page is written to the file as well, so a caller must look at the status before
    // using the download.
    EXPECT_EQ(runSync(Http::download(server.url("/missing.zip"), dir / "b.zip", 1 << 20)), 404);
    EXPECT_EQ(test::readFileText(dir / "b.zip"), "no such bundle");
}

TEST(Http, DownloadOverTheLimitRemovesThePartialFile) {
    TestHttpServer server;
    TempDir dir;
    server.serve("/bundle.zip", std::string(100000, 'z'));
    // One byte below the body's 100000, so the transfer fails only near its end.
    EXPECT_THROW(runSync(Http::download(server.url("/bundle.zip"), dir / "a.zip", 99999)), HttpError);
    EXPECT_FALSE(std::filesystem::exists(dir / "a.zip"));
}

}  // namespace
}  // namespace folivar
