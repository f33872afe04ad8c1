// "sync.connect" from a page against the development relay listening on the configured loopback
// endpoint, ws://127.0.0.1:7070. CTest runs this suite alone in a network namespace of its own,
// where that port is free whatever else runs on the machine.
#include "core/Configuration.h"
#include "core/sync/relay/SyncDevice.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace folivar::test {
namespace {

TEST(ConfiguredRelay, AConnectFromAPageKeepsTheSessionsSignIn) {
    ScopedEnv environment("FOLIVAR_ENV", "local");
    TempDir folder;
    DevServer server("--relay-port 7070");
    const std::string relay(ServerConfiguration::current().relayURL.buffer());
    ASSERT_EQ(server.relayURL(), relay);
    const DevServer::Token user = server.issueToken("ada@example.com");
    Device a(folder / "a", relay, user);
    Device b(folder / "b", relay, user);
    a.connect();
    b.connect();
    const boost::json::value ok{{"ok", true}};

    // Already connected to that relay: nothing changes.
    const std::shared_ptr<SyncEngine> session = a.engine();
    EXPECT_EQ(a.call("sync.connect", {{"url", relay}}), ok);
    EXPECT_EQ(a.engine(), session);
    EXPECT_TRUE(session->getIsConnected());

    // After a disconnect the page's connect makes a new engine, signed in as the session was:
    // the relay accepts it, and "_system" travels as the user's store again.
    a.call("sync.disconnect", {});
    EXPECT_EQ(a.call("sync.connect", {{"url", relay}}), ok);
    EXPECT_NE(a.engine(), session);
    EXPECT_TRUE(a.engine()->getIsConnected());
    a.call("set", {{"storeId", "_system"}, {"key", "view:after-connect"}, {"value", {{"name", "Reading"}}}});
    EXPECT_TRUE(b.waitForValue("_system", "view:after-connect", R"({"name":"Reading"})"));
}

}  // namespace
}  // namespace folivar::test
