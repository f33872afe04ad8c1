#pragma once

#include "app/OnCore.h"
#include "app/support/AppStateFixture.h"
#include "core/Configuration.h"
#include "core/sync/SyncEngine.h"
#include "support/DevServer.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace folivar::test {

// One device of a test against the development relay and auth server: an AppState in its own
// temporary folders, signed out at the start whatever an earlier test left in the keyring. A
// sign-in keeps its token in a Secret Service, so the program runs under with-keyring.sh; run
// any other way, the device fails the test.
class RelayDevice : public AppStateFixture {
public:
    // `loginStateClock`: the clock of the sign-in states (the real one when empty).
    explicit RelayDevice(const ServerConfiguration& servers, LoginStates::Clock loginStateClock = {});
    ~RelayDevice();

    // The relay and auth server of `server`, or of two URLs (a relay that is not there).
    static ServerConfiguration serversOf(const DevServer& server);
    static ServerConfiguration serversAt(const std::string& relay, const std::string& auth);

    // Opens the sign-in callback URL and waits until the sign-in has run to its end; confirms
    // the question a callback not started here asks, as the user would.
    void openCallback(const std::string& url);
    // The browser sign-in: the login page's URL as the program opens it (with a fresh state),
    // then the callback the development auth server redirects to after signing `email` in.
    std::string browserCallback(const DevServer& server, const std::string& email);
    // Signs in through the login page, with no question asked; returns once signed in, or once
    // the merge prompt asks.
    void signIn(const DevServer& server, const std::string& email);
    // Runs the main actor until a callback waits for confirmation (false when none does in time).
    bool waitForQuestion();

    // A page's bridge request without a view, answered on the core thread.
    boost::json::value call(const std::string& type, boost::json::object payload);
    // The session's sync engine, asked on the core thread (null while signed out).
    std::shared_ptr<SyncEngine> syncEngine();
    // Runs a core operation on the core thread and waits for its result.
    template <class T>
    T onCore(Task<T> operation) {
        return main().run(folivar::onCore(main().coreExecutor(), std::move(operation)));
    }

    // Refreshes the store list until `condition` holds or `limit` passes.
    bool refreshUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The value of a key as compact JSON text, or nothing when the store or key is missing.
    std::optional<std::string> valueText(const std::string& storeId, const std::string& key);

    std::shared_ptr<AppState> state;
    int logins = 0;
    int logouts = 0;
};

}  // namespace folivar::test
