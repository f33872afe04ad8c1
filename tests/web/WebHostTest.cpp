/*
 * Runs JavaScript inside live web pages hosted by AppWebView and checks what comes back through
 * the bridge: results, error texts, pushes, page switches and log lines. Tests typically open a
 * view of the installed bridge-page app, wait until its load line appears in the captured log and
 * its push callback is registered, then evaluate expressions in the page and compare the JSON
 * returned. Loads, replies and pushes arrive through the main loop, so waits turn that loop until
 * a condition holds instead of sleeping. Where a test shows that something does not happen, it
 * runs the loop for a fixed short time and looks again.
 */
#include "app/content/AppWebView.h"
#include "support/LogCapture.h"
#include "web/WebPageHarness.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fstream>

namespace folivar::test {
namespace {

namespace fs = std::filesystem;
using boost::json::parse;

// A local TCP port on which nothing listens.
int closedPort() {
    // The kernel picks the port: the zeroed address asks for port 0, bind() assigns a free one,
    // and getsockname() writes the choice back into the same structure. The socket never calls
    // listen() and is closed before the number is returned, so a connection to it is refused as
    // long as no other program takes the port.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    // The port is held in network byte order. Port 8080 is 0x1F90; read unconverted on a
    // little-endian machine it would come out as 0x901F, or 36895.
    return ntohs(address.sin_port);
}

// JavaScript that settles a promise into {value} or {error: message}.
const std::string settle =
    "const settle = (p) => p.then((v) => ({value: v === undefined ? null : v}), (e) => ({error: e.message}));\n";

// GoogleTest builds a new fixture object for each test, so the log, the harness and the installed
// app are not carried over from one test to the next. Pages are locals of the test body and are
// destroyed before these members.
class WebHostTest : public ::testing::Test {
protected:
    // Only creates the host; the page has not loaded when this returns, so callers turn the main
    // loop before they evaluate anything in it. A null bridge stands for the harness's own.
    std::unique_ptr<AppWebView> open(const ViewConfiguration& view, const fs::path& entry,
                                     std::shared_ptr<BridgeHandler> bridge = nullptr) {
        auto web = std::make_unique<AppWebView>(harness.mainExecutor(), harness.coreExecutor(),
                                                bridge ? bridge : harness.bridge(), view, entry);
        return web;
    }

    // Looked up again on each call because update() can replace the controller and, with it, the
    // web view. A pointer kept across a switch would refer to the earlier view.
    WebKitWebView* page(const AppWebView& web) { return web.controller()->webView(); }

    // How many times a page of the view named `name` has finished loading.
    std::size_t loadedCount(const std::string& name) {
        // Whole lines are compared, so the name must be exact: for the view with id VIEW-A the
        // name is "View VIEW-A", and "VIEW-A" alone would count nothing.
        auto lines = log.lines();
        return std::count(lines.begin(), lines.end(), "[AppWebView] Loaded: " + name);
    }

    // Runs the main loop until a page of `name` has finished loading `count` times in all.
    bool waitForLoaded(const std::string& name, std::size_t count = 1) {
        // The count is the total over the log, not the loads since this call. A view loaded once
        // before and now loading again needs 2; asking for 1 would succeed at once on the old
        // line.
        return WebPageHarness::runUntil([&] { return loadedCount(name) >= count; });
    }

    // Loads `view` of the bridge-page fixture and waits for its page and its push registration.
    std::unique_ptr<AppWebView> openLoaded(const ViewConfiguration& view, std::shared_ptr<BridgeHandler> bridge = nullptr) {
        // Taken before the page is opened, so that an earlier page with the same name cannot
        // satisfy the wait: after one such load, the wait below is for the second.
        std::size_t before = loadedCount(view.name);
        auto web = open(view, app / "index.html", std::move(bridge));
        EXPECT_TRUE(waitForLoaded(view.name, before + 1));
        // The load line and the push registration are separate events, so both are awaited; tests
        // that count callbacks or expect pushes rely on the second. These are EXPECTs because
        // GoogleTest's ASSERT macros need a function returning void, so after a failed wait the
        // test still gets its page.
        EXPECT_TRUE(WebPageHarness::runUntil([&] { return web->controller()->pushCallbackId().has_value(); }));
        return web;
    }

    // The expression is pasted in as JavaScript source: it must yield a promise, and the caller
    // has to quote any strings in it. A rejection comes back as {"error": message} instead of
    // making the evaluation fail, so success and failure can be compared in the same way.
    boost::json::value call(const AppWebView& web, const std::string& expression) {
        return WebPageHarness::evaluate(page(web), settle + "return await settle(" + expression + ");");
    }

    // The count is read in a coroutine on the core executor, not on the test's thread of control.
    // The lambda's copy of the shared pointer keeps the handler alive until then.
    std::size_t pushCallbackCount(const std::shared_ptr<BridgeHandler>& bridge) {
        auto count = [bridge] { return bridge->pushCallbackCount(); };
        // The counting function is passed as a parameter, not captured. A coroutine copies its
        // parameters into its frame, whereas captures stay in the lambda object, which is a
        // temporary here and could be gone when the coroutine runs.
        return harness.onCore([](auto count) -> Task<std::size_t> { co_return count(); }(count));
    }

    // The order of these members matters: the log is made first and destroyed last, so it spans
    // the harness's whole life, and the app's initialiser calls the harness, which must exist by
    // then.
    LogCapture log;
    WebPageHarness harness;
    fs::path app = harness.installFixtureApp("bridge-page");
};

// Runs one table of calls against a single page and store, covering stored values, history,
// stores, subscriptions, sync and the bridge's refusals.
TEST_F(WebHostTest, EveryOperationRoundTripsWithTheBridgesResultsAndErrors) {
    std::string store = harness.createStore("Main", {"work"});
    auto web = openLoaded(WebPageHarness::view("VIEW-1", "*"));
    std::string S = "'" + store + "'";
    struct Case {
        std::string expression;
        std::string expected;  // JSON of {value} or {error}
    };
    // The rows build on one another and cannot be reordered freely. Key 'a' from the first row is
    // what scan() and subscribe() find later; 't' is written once before its history is read,
    // which is why one entry is expected; the store made by the page is deleted again before the
    // count of 1. Note the different treatment of stores the view may not use: scan() leaves them
    // out, batch() reports them in their own slot, and get() fails as a whole.
    std::vector<Case> cases = {
        {"folivar.set(" + S + ", 'a', {n: 1, list: [true, null, 'x']})", R"({"value":{"ok":true}})"},
        {"folivar.get(" + S + ", 'a')", R"({"value":{"n":1,"list":[true,null,"x"]}})"},
        {"folivar.get(" + S + ", 'missing')", R"({"value":null})"},
        {"folivar.set(" + S + ", 't', 'text')", R"({"value":{"ok":true}})"},
        {"folivar.get(" + S + ", 't')", R"({"value":"text"})"},
        {"folivar.set(" + S + ", 'n', 2.5)", R"({"value":{"ok":true}})"},
        {"folivar.get(" + S + ", 'n')", R"({"value":2.5})"},
        {"folivar.set(" + S + ", 'i', -7)", R"({"value":{"ok":true}})"},
        {"folivar.get(" + S + ", 'i')", R"({"value":-7})"},
        {"folivar.set(" + S + ", 'b', false)", R"({"value":{"ok":true}})"},
        {"folivar.get(" + S + ", 'b')", R"({"value":false})"},
        {"folivar.scan([" + S + ", 'not-allowed'], {prefix: 'a'})",
         R"({"value":[{"storeId":")" + store + R"(","key":"a","value":{"n":1,"list":[true,null,"x"]}}]})"},
        {"folivar.batch([{op: 'set', storeId: " + S + ", key: 'c', value: 3}, {op: 'set', storeId: 'nope', key: 'c', value: 3}])",
         R"({"value":[{"ok":true,"error":null},{"ok":false,"error":"Access denied to store: nope. The view is not configured for this store."}]})"},
        {"folivar.delete(" + S + ", 'c')", R"({"value":{"ok":true}})"},
        {"folivar.get(" + S + ", 'c')", R"({"value":null})"},
        {"folivar.history.get(" + S + ", 't').then((h) => h.map((e) => [typeof e.hash, typeof e.timestamp, e.message]))",
         R"({"value":[["string","number",null]]})"},
        {"folivar.history.get(" + S + ", 't').then((h) => folivar.history.getAt(" + S + ", 't', h[0].hash))", R"({"value":"text"})"},
        {"folivar.history.getAt(" + S + ", 't', 'ab')", R"({"value":null})"},
        {"folivar.history.revert(" + S + ", 't', 'ab')", R"({"error":"Change not found: ab"})"},
        {"folivar.history.get(" + S + ", 't').then((h) => folivar.history.revert(" + S + ", 't', h[0].hash))",
         R"({"value":{"ok":true}})"},
        {"folivar.stores.list().then((l) => l.map((s) => [s.id, s.name, s.tags]))",
         R"({"value":[[")" + store + R"(","Main",["work"]]]})"},
        {"folivar.stores.create('Made by page').then((s) => [s.name, s.tags])", R"({"value":["Made by page",[]]})"},
        {"folivar.stores.list().then((l) => folivar.stores.delete(l.find((s) => s.name === 'Made by page').id))",
         R"({"value":{"ok":true}})"},
        {"folivar.stores.list().then((l) => l.length)", R"({"value":1})"},
        {"folivar.subscribe([" + S + "], {prefix: 'a'}, () => {}).initialResults",
         R"({"value":[{"storeId":")" + store + R"(","key":"a","value":{"n":1,"list":[true,null,"x"]}}]})"},
        {"folivar.subscribe([" + S + "], {}, () => {}).unsubscribe()", R"({"value":{"ok":true}})"},
        {"folivar.sync.status()", R"({"value":{"connected":false}})"},
        {"folivar.sync.disconnect()", R"({"value":{"ok":true}})"},
        {"folivar.sync.syncStore(" + S + ")", R"({"value":{"ok":true}})"},
        {"folivar.sync.connect('not a url')", R"({"error":"Missing required parameter: url"})"},
        {"folivar.get(" + S + ")", R"({"error":"Missing required parameter: key"})"},
        {"folivar.get('nope', 'k')", R"({"error":"Access denied to store: nope. The view is not configured for this store."})"},
        {"folivar._request('GET', {})", R"({"error":"Unknown message type: GET"})"},
        {"folivar.view.getConfig().then((c) => [c.id, c.name, c.stores, c.config, c.writeStoreId])",
         R"({"value":["VIEW-1","View VIEW-1","*",{"theme":"dark"},null]})"},
    };
    // Both sides are parsed JSON, so the order of members in an object does not matter. A mismatch
    // names its expression and the later rows still run.
    for (const auto& c : cases) {
        EXPECT_EQ(call(*web, c.expression), parse(c.expected)) << c.expression;
    }
}

// The reply has to carry the message from the host into the page, so quotes, backslashes, line
// ends, U+2028, U+2029 and a closing script tag must all survive the trip unchanged.
TEST_F(WebHostTest, ErrorTextsReachThePageExactly) {
    auto web = openLoaded(WebPageHarness::view("VIEW-1", "*"));
    // Unknown types come back inside the message, so every character of the type is tested.
    for (std::string type : {"it's", "back\\slash", "line\nbreak\r", "sep\u2028par\u2029", "q\"uote </script>",
                             "all ' \\ \n \u2028 together"}) {
        // A JSON string is also a valid JavaScript string literal, U+2028 and U+2029 included
        // since ES2019, so the type can be pasted straight into the call.
        std::string literal = boost::json::serialize(boost::json::value(type));
        auto reply = call(*web, "folivar._request(" + literal + ", {})");
        // The expected text is built from the raw type and serialized once, then parsed. A line
        // feed must therefore come back as a line feed; a reply escaped twice would hold a
        // backslash and an n, and would differ.
        EXPECT_EQ(reply, parse(R"({"error":)" + boost::json::serialize(boost::json::value("Unknown message type: " + type)) + "}"))
            << literal;
    }
}

TEST_F(WebHostTest, MalformedMessagesGetNoReply) {
    auto web = openLoaded(WebPageHarness::view("VIEW-1", "*"));
    // Every call of _respond is recorded; malformed messages use ids no probe uses.
    auto replies = WebPageHarness::evaluate(page(*web), R"(
        window.replies = [];
        const original = window.folivar._respond;
        window.folivar._respond = (id, error, result) => { window.replies.push(id); original(id, error, result); };
        const post = (body) => window.webkit.messageHandlers.folivar.postMessage(body);
        post({id: '100', type: 'sync.status', payload: {}});
        post({id: 101, type: 'sync.status'});
        post({id: 102, type: 'sync.status', payload: []});
        post({id: 103, type: 'sync.status', payload: null});
        post({id: 104.5, type: 'sync.status', payload: {}});
        post({id: 105, type: 7, payload: {}});
        post([106, 'sync.status', {}]);
        post('{"id":107,"type":"sync.status","payload":{}}');
        post(108);
        post(null);
        await window.folivar.sync.status();
        await new Promise((resolve) => setTimeout(resolve, 300));
        return window.replies;
    )");
    // The one reply expected is to the page's own sync.status(), the first request of this
    // document and so number 1. The 300 ms waited before the list is returned gives a late reply
    // to another message time to show up in it.
    EXPECT_EQ(replies, parse("[1]"));
}

// Covers values at and beyond the limits of depth and size, and values JSON cannot express. The
// failures must arrive as rejected promises: an exception thrown by set() itself would escape
// before settle() was given anything.
TEST_F(WebHostTest, RequestsTheHostCannotReadSettleWithAnError) {
    std::string store = harness.createStore("Main");
    auto web = openLoaded(WebPageHarness::view("VIEW-1", "*"));
    const std::string S = "'" + store + "'";
    // Wraps the number 1 in n arrays, so n = 2 gives [[1]]. Its JSON has n opening brackets, one
    // digit and n closing brackets: 2 * 512 + 1 = 1025 characters for the deepest value accepted,
    // the length the second row expects.
    const std::string nested = "(n) => { let v = 1; for (let i = 0; i < n; i++) v = [v]; return v; }";
    const std::string tooDeep = "Invalid parameter 'value': nested deeper than 512 levels of arrays and objects";
    struct Case {
        std::string expression;
        std::string expected;  // JSON of {value} or {error}
    };
    // Every attempt to write key 'k' here is refused, and the last row reads it back as null to
    // show that none left anything behind. The string of 64 MiB is over the limit because the
    // payload also holds its quotes, the store id and the key.
    std::vector<Case> cases = {
        // A value as deep as a stored value may be is stored, one level deeper is the bridge's
        // to refuse, and one far deeper is refused unread with the same text.
        {"folivar.set(" + S + ", 'deep', (" + nested + ")(512))", R"({"value":{"ok":true}})"},
        {"folivar.get(" + S + ", 'deep').then((v) => JSON.stringify(v).length)", R"({"value":1025})"},
        {"folivar.set(" + S + ", 'k', (" + nested + ")(513))", R"({"error":")" + tooDeep + R"("})"},
        {"folivar.set(" + S + ", 'k', (" + nested + ")(20000))", R"({"error":")" + tooDeep + R"("})"},
        {"folivar.batch([{op: 'set', storeId: " + S + ", key: 'k', value: (" + nested + ")(513)}, {op: 'set', storeId: " + S + ", key: 'b', value: 1}])",
         R"({"value":[{"ok":false,"error":")" + tooDeep + R"("},{"ok":true,"error":null}]})"},
        // Values JSON cannot hold fail in the page; a function, as JSON writes it, is no value.
        {"(() => { const o = {}; o.self = o; return folivar.set(" + S + ", 'k', o); })()",
         R"({"error":"JSON.stringify cannot serialize cyclic structures."})"},
        {"folivar.set(" + S + ", 'k', {n: 1n})", R"({"error":"JSON.stringify cannot serialize BigInt."})"},
        {"folivar.set(" + S + ", 'k', () => 1)", R"({"error":"Missing required parameter: value"})"},
        // Larger than the host reads: the page script refuses it before posting.
        {"folivar.set(" + S + ", 'k', 'x'.repeat(64 * 1024 * 1024))",
         R"({"error":"Invalid parameter 'payload': larger than 64 MiB"})"},
        {"folivar.get(" + S + ", 'k')", R"({"value":null})"},
    };
    // Goes to evaluate() directly, with the same settle wrapper, because call() offers no way to
    // pass a longer time limit.
    for (const auto& c : cases) {
        // Building and carrying 64 MiB takes a while on a busy machine.
        auto reply = WebPageHarness::evaluate(page(*web), settle + "return await settle(" + c.expression + ");",
                                              std::chrono::minutes(2));
        EXPECT_EQ(reply, parse(c.expected)) << c.expression;
    }
}

// JavaScript strings may hold half of a surrogate pair, which UTF-8 cannot encode. Each operation
// must answer such text with an error that names the parameter, instead of leaving the promise
// open.
TEST_F(WebHostTest, EveryRequestWithALoneSurrogateIsAnsweredNamingTheMemberAtFault) {
    std::string store = harness.createStore("Main");
    auto web = openLoaded(WebPageHarness::view("VIEW-1", "*"));
    const std::string S = "'" + store + "'";
    // The name is that of the parameter, not a path to the faulty text: a bad member name deep
    // inside a stored object is reported as 'value', and a bad string in a list of tags as 'tags'.
    auto invalid = [](const std::string& member) {
        return R"({"error":"Invalid parameter ')" + member + R"(': holds text that is not valid Unicode"})";
    };
    struct Case {
        std::string expression;
        std::string expected;  // JSON of {value}, {error} or {"pending":true}
    };
    // The doubled backslashes leave the escapes for JavaScript to decode, so the C++ strings
    // themselves stay valid text. High halves run from D800 to DBFF and low halves from DC00 to
    // DFFF, and the rows take both ends of each range. The pair D83D DE00 is whole: 0x10000 + 0x3D
    // * 0x400 + 0x200 = 0x1F600, one character, which is stored and read back.
    std::vector<Case> cases = {
        {"folivar._request('\\ud800', {})", invalid("type")},
        {"folivar._request('get\\udc00', {storeId: " + S + ", key: 'k'})", invalid("type")},
        {"folivar.set(" + S + ", 'k\\ud800', 1)", invalid("key")},
        {"folivar.set('\\udbff' + " + S + ", 'k', 1)", invalid("storeId")},
        {"folivar.set(" + S + ", 'k', 'a\\ud800b')", invalid("value")},
        {"folivar.set(" + S + ", 'k', {list: [{'\\udc00': 1}]})", invalid("value")},
        {"folivar.get(" + S + ", '\\udc00')", invalid("key")},
        {"folivar.delete(" + S + ", 'k\\udfff')", invalid("key")},
        {"folivar.history.getAt(" + S + ", 'k', 'ab\\ud800')", invalid("hash")},
        {"folivar.stores.create('name\\udbff')", invalid("name")},
        {"folivar.stores.create('name', ['fine', 'tag\\ud800'])", invalid("tags")},
        {"folivar.scan([" + S + ", '\\ud800'], {})", invalid("storeIds")},
        {"folivar._request('subscribe', {subscriptionId: 'sub\\ud800', storeIds: [" + S + "]})",
         invalid("subscriptionId")},
        {"folivar.sync.connect('ws://127.0.0.1:7070/\\ud800')", invalid("url")},
        {"folivar.batch([{op: 'set', storeId: " + S + ", key: 'k\\ud800', value: 1}, {op: 'set', storeId: " + S +
             ", key: 'b', value: '\\udc00'}, {op: 'set', storeId: " + S + ", key: 'fine', value: 1}])",
         R"({"value":[{"ok":false,"error":"Invalid parameter 'key': holds text that is not valid Unicode"},)"
         R"({"ok":false,"error":"Invalid parameter 'value': holds text that is not valid Unicode"},)"
         R"({"ok":true,"error":null}]})"},
        // Nothing was written but the batch's one good operation; a pair is text like any other.
        {"Promise.all(['k', 'b', 'fine'].map((key) => folivar.get(" + S + ", key)))", R"({"value":[null,null,1]})"},
        {"folivar.set(" + S + ", 'pair', '\\ud83d\\ude00')", R"({"value":{"ok":true}})"},
        {"folivar.get(" + S + ", 'pair')", R"({"value":"\ud83d\ude00"})"},
    };
    // A request the host never answers would stay pending for ever; it shows here as such.
    const std::string settleOrPending =
        settle + "const settleOrPending = (p) => Promise.race([settle(p), "
                 "new Promise((resolve) => setTimeout(() => resolve({pending: true}), 3000))]);\n";
    for (const auto& c : cases) {
        // No row expects {"pending":true}, so a request left unanswered fails its own row after
        // three seconds and the loop goes on to the next.
        auto reply = WebPageHarness::evaluate(page(*web), settleOrPending + "return await settleOrPending(" +
                                                              c.expression + ");");
        EXPECT_EQ(reply, parse(c.expected)) << c.expression;
    }
}

// Checks the host's limits apart from those of the page script, by posting messages that the
// script itself would have refused or escaped.
TEST_F(WebHostTest, ARequestTheHostCannotConvertIsAnsweredUnread) {
    // The JavaScript wraps postMessage, makes one ordinary sync.status() call to learn the secret,
    // and counts posts meanwhile. The oversized set() must be refused with the count still at 1.
    // Then the original function is put back and _respond is wrapped, so the answers to the
    // hand-made ids 101 to 106 are recorded as they come. The wait ends at six answers or after 30
    // seconds, with 300 ms more for one too many.
    std::string store = harness.createStore("Main");
    auto web = openLoaded(WebPageHarness::view("VIEW-1", "*"));
    // Posted as the document's script would post it, with its secret, but past the script's
    // own checks and escapes: the host's stand by themselves.
    auto replies = WebPageHarness::evaluate(page(*web), R"(
        const handler = window.webkit.messageHandlers.folivar;
        const post = handler.postMessage.bind(handler);
        let secret;
        let posts = 0;
        handler.postMessage = (message) => { secret = message.secret; posts += 1; post(message); };
        await folivar.sync.status();
        const limit = 64 * 1024 * 1024;
        // Through window.folivar, the page script refuses it and posts nothing.
        const refusedInPage = await folivar.set(')" + store + R"(', 'k', 'x'.repeat(limit)).catch((e) => e.message);
        handler.postMessage = post;
        const answered = new Map();
        const respond = folivar._respond;
        folivar._respond = (id, error, result) => { answered.set(id, error ?? result); respond(id, error, result); };
        const set = (key, value) => `{"storeId":")" + store + R"(","key":"${key}","value":"${value}"}`;
        // Larger in UTF-16 units than the host reads, so it cannot fit as UTF-8 either: not even
        // looked at for JSON.
        post({id: 101, type: 'set', payload: 'x'.repeat(limit + 1), secret});
        // A type, and a payload of multi-byte characters that fits in units but not in bytes.
        post({id: 102, type: 't'.repeat(limit), payload: '{}', secret});
        post({id: 103, type: 'set', payload: JSON.stringify({value: '\u20ac'.repeat(limit / 3)}), secret});
        // Lone surrogates written as they are, not as escapes.
        post({id: 104, type: 'set', payload: set('k\ud800', 1), secret});
        post({id: 105, type: 'set', payload: set('k', '\udc00x'), secret});
        // Text beyond Latin-1, pairs included, is read.
        post({id: 106, type: 'set', payload: set('k\u20ac', '\ud83d\ude00'), secret});
        // Too large but no usable id: dropped.
        post({id: 'x', type: 'set', payload: 'x'.repeat(limit + 1), secret});
        const deadline = Date.now() + 30000;
        await new Promise((resolve) => {
            const check = () => (answered.size >= 6 || Date.now() > deadline) ? resolve() : setTimeout(check, 20);
            check();
        });
        await new Promise((resolve) => setTimeout(resolve, 300));
        return [refusedInPage, posts, [...answered.entries()].sort(), await folivar.get(')" + store + R"(', 'k\u20ac')];
    )", std::chrono::minutes(2));
    // The limit is 67,108,864. Message 102 has a type of exactly that length, so its two-character
    // payload takes them past it together. In message 103 the euro sign takes three bytes in
    // UTF-8: 22,369,621 of them make 67,108,863 bytes, one below the limit, and the 12 characters
    // of JSON around them push it over, although it is only about a third of the limit in UTF-16
    // units.
    const std::string tooLarge = "Invalid parameter 'payload': larger than 64 MiB";
    const std::string notUnicode = "Invalid parameter 'payload': holds text that is not valid Unicode";
    // Answers may arrive in any order, so the page sorts them; its sort compares text, which
    // agrees with the numbers because the ids all have three digits. The message with id 'x' must
    // add no entry. Boost.JSON reads a braced list as an object only when each element is a pair
    // starting with a string, so {"ok", true} becomes a member while the pairs starting with a
    // number stay arrays.
    EXPECT_EQ(replies, (boost::json::array{tooLarge, 1, boost::json::array{{101, tooLarge},
                                                              {102, tooLarge},
                                                              {103, tooLarge},
                                                              {104, notUnicode},
                                                              {105, notUnicode},
                                                              {106, {{"ok", true}}}},
                                           "\U0001F600"}));
}

TEST_F(WebHostTest, RepliesComeBackAsRequestsFinishAndPagesOwnScriptSeesTheBridgeFirst) {
    std::string store = harness.createStore("Main");
    auto web = openLoaded(WebPageHarness::view("VIEW-1", "*"));
    // Module scripts may run after the load is reported; wait for this one in the page.
    auto seen = WebPageHarness::evaluate(page(*web), R"(
        await new Promise((resolve) => {
            const check = () => (window.moduleAnswer !== undefined || window.pageErrors) ? resolve() : setTimeout(check, 10);
            check();
        });
        return [window.firstScriptSaw, window.moduleAnswer];
    )");
    // The page's wait also ends when window.pageErrors is set, so a script that failed shows up
    // here as a mismatch and not as an evaluation that ran out of time.
    EXPECT_EQ(seen, parse(R"([{"ready":true,"folivar":true},42])"));

    // All 50 writes are sent before any is awaited, and so are the reads, which leaves many
    // requests open at once. Read i must give i, so a reply handed to the wrong request turns the
    // result false.
    auto results = WebPageHarness::evaluate(page(*web), R"(
        const writes = [];
        for (let i = 0; i < 50; i++) writes.push(folivar.set(')" + store + R"(', 'k' + i, i));
        await Promise.all(writes);
        const reads = [];
        for (let i = 0; i < 50; i++) reads.push(folivar.get(')" + store + R"(', 'k' + i));
        return (await Promise.all(reads)).every((v, i) => v === i);
    )");
    EXPECT_EQ(results, parse("true"));
}

TEST_F(WebHostTest, SubscriptionReceivesPushesFromAnotherPagesWrites) {
    std::string store = harness.createStore("Main");
    auto pageA = openLoaded(WebPageHarness::view("VIEW-A", "*"));
    auto pageB = openLoaded(WebPageHarness::view("VIEW-B", "*"));
    // Awaiting initialResults makes sure the subscription exists before the other page writes;
    // otherwise the write could come first and never be pushed.
    WebPageHarness::evaluate(page(*pageA), R"(
        window.pushes = [];
        window.subscription = folivar.subscribe([')" + store + R"('], {prefix: 'todo:'}, (r) => window.pushes.push(r));
        await window.subscription.initialResults;
    )");
    EXPECT_EQ(call(*pageB, "folivar.set('" + store + "', 'todo:1', {text: 'write from B'})"), parse(R"({"value":{"ok":true}})"));
    // The push reaches page A separately from the reply page B gets, so an "ok" in B says nothing
    // about A. The condition asks A again on each pass.
    ASSERT_TRUE(WebPageHarness::runUntil([&] {
        return WebPageHarness::evaluate(page(*pageA), "return window.pushes.length;") == boost::json::value(1);
    }));
    // The outer array is the list of pushes received and the inner one the results of a single
    // push.
    EXPECT_EQ(WebPageHarness::evaluate(page(*pageA), "return window.pushes;"),
              parse(R"([[{"storeId":")" + store + R"(","key":"todo:1","value":{"text":"write from B"}}]])"));

    // After unsubscribe() nothing more arrives.
    WebPageHarness::evaluate(page(*pageA), "await window.subscription.unsubscribe();");
    call(*pageB, "folivar.set('" + store + "', 'todo:2', {text: 'again'})");
    // A push that should not come gives nothing to wait for, so the loop runs for a fixed time and
    // the count must still be 1.
    WebPageHarness::runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(WebPageHarness::evaluate(page(*pageA), "return window.pushes.length;"), boost::json::value(1));
}

TEST_F(WebHostTest, PushesFollowTheViewNowShown) {
    std::string store = harness.createStore("Main");
    auto web = openLoaded(WebPageHarness::view("VIEW-A", "*"));
    // Copied as a string, because the switch below replaces the registration it is compared with.
    std::string firstId = *web->controller()->pushCallbackId();
    web->update(harness.bridge(), WebPageHarness::view("VIEW-B", "*"), app / "index.html");
    // The old callback goes as the new page commits, and the new one is registered after.
    ASSERT_TRUE(WebPageHarness::runUntil([&] {
        // Between the two registrations there is no id at all, and that must not count as a new
        // one; hence the check for a value before the comparison.
        auto id = web->controller()->pushCallbackId();
        return id && *id != firstId;
    }));
    ASSERT_TRUE(waitForLoaded("View VIEW-B"));
    // A new id alone would not show that the old callback had gone. Exactly one registration does.
    EXPECT_EQ(pushCallbackCount(harness.bridge()), 1u);

    // A subscription the new page makes (owned by VIEW-B) reaches it.
    WebPageHarness::evaluate(page(*web), R"(
        window.pushes = [];
        await folivar.subscribe([')" + store + R"('], {}, (r) => window.pushes.push(r)).initialResults;
    )");
    call(*web, "folivar.set('" + store + "', 'x', {n: 1})");
    EXPECT_TRUE(WebPageHarness::runUntil([&] {
        return WebPageHarness::evaluate(page(*web), "return window.pushes.length;") == boost::json::value(1);
    }));
}

TEST_F(WebHostTest, UpdateRuleSwitchesReloadsOrKeepsThePage) {
    // The marker set on window lives as long as its document, so reading it later tells whether
    // the page was kept (the text is still there) or replaced (null).
    fs::path secondApp = harness.installFixtureApp("second-page");
    auto web = openLoaded(WebPageHarness::view("VIEW-A", "*"));
    auto marker = [&] { return WebPageHarness::evaluate(page(*web), "return window.marker ?? null;"); };
    WebPageHarness::evaluate(page(*web), "window.marker = 'first document';");

    // Same id, other entry page and name: nothing happens.
    auto sameId = WebPageHarness::view("VIEW-A", "*");
    // The name and the entry page both differ while the id stays the same, so only the id can be
    // what decides that nothing happens.
    sameId.name = "Renamed";
    web->update(harness.bridge(), sameId, secondApp / "index.html");
    // Time for an unwanted load to begin and wipe the marker; without it the checks below could
    // pass too early.
    WebPageHarness::runFor(std::chrono::milliseconds(300));
    EXPECT_EQ(marker(), boost::json::value("first document"));
    EXPECT_EQ(call(*web, "folivar.view.getConfig().then((c) => c.name)"), parse(R"({"value":"View VIEW-A"})"));

    // Another view of the same app: a new document with a fresh script in a web view of its
    // own; the old one goes with its push registration.
    std::weak_ptr<AppWebViewController> first = web->controller();
    web->update(harness.bridge(), WebPageHarness::view("VIEW-B", "#none"), app / "index.html");
    // Checked straight after update(), with no turn of the main loop between, so the old
    // controller must be released within that call. A weak pointer is used because a shared one
    // would itself keep the controller alive.
    EXPECT_TRUE(first.expired());
    ASSERT_TRUE(waitForLoaded("View VIEW-B"));
    EXPECT_TRUE(marker().is_null());
    ASSERT_TRUE(WebPageHarness::runUntil([&] { return web->controller()->pushCallbackId().has_value(); }));
    EXPECT_EQ(pushCallbackCount(harness.bridge()), 1u);
    // This is the first request of the new document and takes id 1, which is why the request
    // recorded next must be number 2.
    EXPECT_EQ(call(*web, "folivar.view.getConfig().then((c) => [c.id, c.stores])"), parse(R"({"value":["VIEW-B","#none"]})"));
    // The new document's script starts its ids again at 1.
    EXPECT_EQ(WebPageHarness::evaluate(page(*web), R"(
        const ids = [];
        const post = window.webkit.messageHandlers.folivar.postMessage.bind(window.webkit.messageHandlers.folivar);
        window.webkit.messageHandlers.folivar.postMessage = (m) => { ids.push(m.id); post(m); };
        await folivar.stores.list();
        return ids;
    )"), parse("[2]"));

    // Another app: its entry page, likewise in a web view of its own.
    std::weak_ptr<AppWebViewController> second = web->controller();
    web->update(harness.bridge(), WebPageHarness::view("VIEW-C", "*", "second-page"), secondApp / "index.html");
    EXPECT_TRUE(second.expired());
    ASSERT_TRUE(waitForLoaded("View VIEW-C"));
    EXPECT_EQ(WebPageHarness::evaluate(page(*web), "return document.title;"), boost::json::value("Second Page"));
    EXPECT_EQ(call(*web, "folivar.view.getConfig().then((c) => c.id)"), parse(R"({"value":"VIEW-C"})"));
    // The first view loaded once in the whole test, so the update with the same id did not load it
    // again, under its old name or the new one.
    EXPECT_EQ(loadedCount("View VIEW-A"), 1u);
    EXPECT_EQ(loadedCount("Renamed"), 0u);
}

TEST_F(WebHostTest, NewBridgeHandlerGetsANewControllerAndTheOldCallbackGoes) {
    auto web = openLoaded(WebPageHarness::view("VIEW-A", "*"));
    std::weak_ptr<AppWebViewController> old = web->controller();
    EXPECT_EQ(pushCallbackCount(harness.bridge()), 1u);

    // The view and the entry page stay the same, so the other bridge handler is the one
    // difference. An update with an unchanged id is otherwise ignored.
    auto otherSession = harness.newSession();
    web->update(otherSession, WebPageHarness::view("VIEW-A", "*"), app / "index.html");
    EXPECT_TRUE(old.expired());
    ASSERT_TRUE(WebPageHarness::runUntil([&] { return web->controller()->pushCallbackId().has_value(); }));
    // Asked after the new callback is registered. The two handlers keep separate counts, so the
    // old one must reach 0 for itself.
    EXPECT_EQ(pushCallbackCount(harness.bridge()), 0u);
    EXPECT_EQ(pushCallbackCount(otherSession), 1u);
    // Waits for two because the first page logged the same name; the second load is the new
    // controller's.
    ASSERT_TRUE(waitForLoaded("View VIEW-A", 2));
    EXPECT_EQ(call(*web, "folivar.stores.list()"), parse(R"({"value":[]})"));

    web.reset();
    // Nothing is awaited after the reset, so destroying the host must have the callback removed by
    // the time this count runs on the core executor.
    EXPECT_EQ(pushCallbackCount(otherSession), 0u);
}

TEST_F(WebHostTest, MissingEntryFileShowsTheErrorPageWithThePathAsText) {
    // The folder name holds the characters that have a meaning in HTML: <, >, &, and both quotes.
    // Inserted as markup instead of text, the <b> in it would become an element.
    fs::path folder = harness.root() / "Apps" / "a<b>&c\"d'e";
    fs::create_directories(folder);
    auto web = open(WebPageHarness::view("VIEW-A", "*"), folder / "index.html");
    // The error page is reported as loaded under the view's name like any other page, so the same
    // wait works for it.
    ASSERT_TRUE(waitForLoaded("View VIEW-A"));
    auto shown = WebPageHarness::evaluate(page(*web), R"(
        return [document.querySelector('h1').textContent, document.querySelector('p').textContent,
                document.querySelectorAll('body *').length, getComputedStyle(document.body).backgroundColor];
    )");
    // Three elements are expected inside the body; a <b> taken as markup would add a fourth and
    // drop out of the paragraph's text.
    EXPECT_EQ(shown, (boost::json::array{"App Not Found", "Could not load: " + (folder / "index.html").string(), 3,
                                         "rgb(26, 26, 26)"}));
    EXPECT_FALSE(log.containsFragment("Failed to load"));

    // The page script is there too, and the entry appearing later loads on the next switch.
    std::ofstream(folder / "index.html") << "<title>Now here</title>";
    // The switch needs another view id, since an update with the same one would keep the error
    // page. The stream above is a temporary, so the file is closed and complete before this line
    // runs.
    web->update(harness.bridge(), WebPageHarness::view("VIEW-B", "*"), folder / "index.html");
    ASSERT_TRUE(waitForLoaded("View VIEW-B"));
    EXPECT_EQ(WebPageHarness::evaluate(page(*web), "return document.title;"), boost::json::value("Now here"));
}

TEST_F(WebHostTest, NavigationFailureAndPushErrorsAreLogged) {
    std::string store = harness.createStore("Main");
    auto web = openLoaded(WebPageHarness::view("VIEW-A", "*"));
    EXPECT_TRUE(log.contains("[AppWebView] Loaded: View VIEW-A"));

    // A page whose _onPush fails: the push is logged, the page keeps working.
    WebPageHarness::evaluate(page(*web), R"(
        await folivar.subscribe([')" + store + R"('], {}, () => {}).initialResults;
        window.folivar._onPush = () => { throw new Error('page broke'); };
    )");
    // The page's own write sets off the push to its broken _onPush. The reply travels through
    // _respond, so this call still returns.
    call(*web, "folivar.set('" + store + "', 'k', {n: 1})");
    EXPECT_TRUE(WebPageHarness::runUntil([&] { return log.containsFragment("[AppWebView] Push error: "); }));
    EXPECT_TRUE(log.containsFragment("page broke"));

    // A navigation that fails before anything is committed.
    auto loadedBefore = log.lines().size();
    // Nothing listens on that port, so the connection is refused and the navigation fails while
    // the old document is still in place.
    std::string unreachable = "http://127.0.0.1:" + std::to_string(closedPort()) + "/unreachable";
    WebPageHarness::evaluate(page(*web), "window.location.href = '" + unreachable + "'; return null;");
    EXPECT_TRUE(WebPageHarness::runUntil([&] { return log.containsFragment("[AppWebView] Failed to load: "); }));
    // WebKitGTK reports a load as finished even after it has failed, and that event follows the
    // failure. The pause gives it time to arrive and be logged wrongly as a load.
    WebPageHarness::runFor(std::chrono::milliseconds(200));
    auto lines = log.lines();
    // Starts at the number of lines there were before the navigation, so the proper load line of
    // the first page is not counted.
    for (auto i = loadedBefore; i < lines.size(); ++i) EXPECT_FALSE(lines[i].starts_with("[AppWebView] Loaded:")) << lines[i];
}

}  // namespace
}  // namespace folivar::test
