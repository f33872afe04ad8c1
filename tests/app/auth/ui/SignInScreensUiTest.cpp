// The sign-in banner, the account section and the merge-data prompt as real widgets in the real
// main window, signed in through the callback URL or a pasted token against the development
// auth server, with PNGs of each state.
#include "app/AuthCallback.h"
#include "app/MainWindow.h"
#include "app/auth/AccountSectionView.h"
#include "app/auth/LoginBannerModel.h"
#include "app/auth/SignInConfirmationModel.h"
#include "app/auth/ui/AuthUiFixture.h"
#include "app/support/PointerInput.h"
#include "core/auth/TestTokens.h"

#include <adwaita.h>
#include <gtkmm/editable.h>
#include <gtkmm/expander.h>
#include <gtkmm/passwordentry.h>

#include <algorithm>

namespace folivar {
namespace {

using namespace std::chrono_literals;

// The value is above 2,147,483,647, so it needs the 64-bit type. It goes into the tokens that
// tests build themselves instead of getting them from the auth server.
constexpr std::int64_t farFuture = 4'000'000'000;

// Adds one window to the signed-out, loaded state that SetUp leaves behind. A test either calls
// showMainWindow() or puts a window of its own into `window`; TearDown closes both kinds the same
// way.
class SignInScreens : public test::AuthUiFixture {
protected:
    // The window goes first, while `state` in the base class is still alive. The short run of the
    // main loop then lets work queued by the closing finish before the fixture's other members are
    // destroyed.
    void TearDown() override {
        // A test that fails before it has made a window arrives here with null.
        if (window) window->close();
        window.reset();
        test::runMainLoopFor(50ms);
    }

    // Returns once the widget named "content" is visible, so callers can search the window at
    // once. An ASSERT_ macro leaves the function it stands in, which therefore has to return void;
    // in a helper it records the failure but does not end the calling test.
    void showMainWindow() {
        window = std::make_unique<MainWindow>(state);
        window->present();
        ASSERT_TRUE(test::runMainLoopUntil([&] { return test::findVisibleWidget(*window, "content") != nullptr; }));
    }

    // The top-level window of that name while it is mapped (a sheet, a dialog), or null.
    static Gtk::Window* shownWindow(const char* name) {
        // The list covers the whole process, so dialogs are found without going through the main
        // window. The mapped check matters when a dialog is replaced: an old one that a test still
        // holds a reference to stays an object, but must not be taken for the new one. The
        // comparison is with the widget name, not the title.
        for (Gtk::Window* shown : Gtk::Window::list_toplevels()) {
            if (shown->get_name() == name && shown->get_mapped()) return shown;
        }
        return nullptr;
    }

    // Held as the base type, so it can be a MainWindow or a plain window around a single view. Raw
    // widget pointers in the tests point into this window's tree and do not own anything.
    std::unique_ptr<Gtk::Window> window;
};

// Every text drawn anywhere under `root`, so a test can tell that the token is never shown.
void collectTexts(Gtk::Widget& root, std::vector<std::string>& texts) {
    // Neither branch asks whether the widget is visible, so hidden texts are collected too and a
    // "not shown" check is stricter than what is on screen.
    if (auto* label = dynamic_cast<Gtk::Label*>(&root)) texts.push_back(label->get_text());
    // Editable is an interface that entry widgets implement beside their widget base, hence the
    // cast across. For a password field this gives the real text and not the dots, so a token left
    // in such a field would be found.
    if (auto* editable = dynamic_cast<Gtk::Editable*>(&root)) texts.push_back(editable->get_text());
    // GTK 4 widgets form a sibling list, and the walk also enters the inner parts of composite
    // widgets. A text may therefore be collected twice, which does no harm to a search.
    for (Gtk::Widget* child = root.get_first_child(); child != nullptr; child = child->get_next_sibling()) {
        collectTexts(*child, texts);
    }
}

// A case-sensitive search for a part of a text. An empty fragment matches any text, so callers
// must pass a non-empty one for a negative check to mean something.
bool showsText(Gtk::Widget& root, const std::string& fragment) {
    std::vector<std::string> texts;
    collectTexts(root, texts);
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) { return text.find(fragment) != std::string::npos; });
}

// There is no anonymous store here, so the sign-in goes through without the merge prompt that the
// later tests provoke by creating one first.
TEST_F(SignInScreens, TheBannerShowsWhileSignedOutAndGoesAfterACallbackSignIn) {
    showMainWindow();
    ASSERT_NE(test::findVisibleWidget(*window, "login-banner"), nullptr);
    EXPECT_NE(test::findVisibleWidget(*window, LoginBannerModel::title), nullptr);
    EXPECT_NE(test::findVisibleWidget(*window, LoginBannerModel::caption), nullptr);
    EXPECT_NE(test::findVisibleWidget(*window, LoginBannerModel::signInLabel), nullptr);
    test::saveScreenshot(*window, "LoginBanner-signed-out");

    // Building the callback issues a state through loginStates(), so this has to happen before
    // handle() sees the link. A redirect without such a state leads to the confirmation dialog
    // instead.
    const std::string callback = callbackStartedHere("ada@example.com");
    AuthCallback::handle(callback, state);
    // handle() only starts the sign-in; the user appears while the main loop runs. The 30 seconds
    // leave room for the exchange with the server.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return state->currentUser().has_value(); }, 30s));

    // The banner may follow the user change in a later turn of the loop, so its going is waited
    // for. Once it is gone, its title can be checked directly.
    EXPECT_TRUE(test::runMainLoopUntil([&] { return test::findVisibleWidget(*window, "login-banner") == nullptr; }));
    EXPECT_EQ(test::findVisibleWidget(*window, LoginBannerModel::title), nullptr);
    test::saveScreenshot(*window, "LoginBanner-signed-in");
}

// Goes through one whole session in a single card, signed out, signed in and signed out again, so
// that the last part can show that nothing of the token is left in the field or the log.
TEST_F(SignInScreens, TheAccountSectionSignsInWithAPastedTokenCopiesItAndSignsOut) {
    const test::DevServer::Token ada = server.issueToken("ada@example.com");
    // Takes the place of a browser: the section hands its login address to the lambda below, which
    // stores it. The vector is captured by reference, so "Sign In" must be pressed while this test
    // body is running.
    std::vector<std::string> opened;
    auto owned = std::make_unique<Gtk::Window>();
    owned->set_default_size(520, 520);
    // A managed widget belongs to the container it is put into, so `section` stays valid as long
    // as the window does. Moving the window's unique_ptr into the fixture does not change that.
    auto* section = Gtk::make_managed<AccountSectionView>(state, [&](const std::string& uri) { opened.push_back(uri); });
    section->set_margin(12);
    owned->set_child(*section);
    owned->present();
    window = std::move(owned);

    ASSERT_TRUE(test::runMainLoopUntil([&] { return test::findVisibleWidget(*window, "Not signed in") != nullptr; }));
    EXPECT_NE(test::findVisibleWidget(*window, "Sign in to sync across devices"), nullptr);
    test::saveScreenshot(*window, "AccountSection-signed-out");

    // "Sign In" opens the login page, with the sign-in's one-time state.
    ASSERT_TRUE(test::activate(*test::findVisibleWidget(*window, "Sign In")));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return !opened.empty(); }));
    // One press must open one page. As an ASSERT it also protects the access to opened[0] below.
    ASSERT_EQ(opened.size(), 1u);
    // Just the beginning is compared, since the state at the end is issued anew for each sign-in.
    EXPECT_TRUE(opened[0].starts_with(server.authURL() + "/login?callback=folivar://auth&state=")) << opened[0];

    // The token group: the button waits for text, the field masks what is pasted.
    auto* group = dynamic_cast<Gtk::Expander*>(test::findWidget(*window, "token-entry-group"));
    ASSERT_NE(group, nullptr);
    EXPECT_FALSE(group->get_expanded());
    ASSERT_TRUE(test::activate(*group));
    // Has to come after the expander was activated; looked up earlier, the entry would not be
    // found.
    auto* entry = dynamic_cast<Gtk::PasswordEntry*>(test::findWidget(*window, "token-entry"));
    ASSERT_NE(entry, nullptr);
    auto* apply = test::findWidget(*window, "Sign In with Token");
    ASSERT_NE(apply, nullptr);
    // Expanding takes effect over the next turns of the main loop, and the button is examined once
    // it is on screen.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return apply->get_mapped(); }));
    EXPECT_FALSE(apply->get_sensitive());
    entry->set_text(ada.token);
    // No main loop runs between set_text() and this check, so the button must react to the change
    // signal itself and not in an idle callback.
    EXPECT_TRUE(apply->get_sensitive());
    test::saveScreenshot(*window, "AccountSection-token-pasted");

    ASSERT_TRUE(test::activate(*apply));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return test::findVisibleWidget(*window, "ada@example.com") != nullptr; }, 30s));
    EXPECT_NE(test::findVisibleWidget(*window, "Signed in"), nullptr);
    EXPECT_NE(test::findVisibleWidget(*window, "Sign Out"), nullptr);
    // The field is emptied and its group collapsed once the sign-in has run to its end.
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] { return section->model().tokenInput().empty() && !section->model().showTokenEntry(); }, 30s));

    // The session token: masked, never drawn in readable form, copied exactly.
    auto* tokenGroup = dynamic_cast<Gtk::Expander*>(test::findWidget(*window, "session-token-group"));
    ASSERT_NE(tokenGroup, nullptr);
    EXPECT_FALSE(tokenGroup->get_expanded());
    ASSERT_TRUE(test::activate(*tokenGroup));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return test::findVisibleWidget(*window, "Copy Token") != nullptr; }));
    auto* masked = dynamic_cast<Gtk::Label*>(test::findVisibleWidget(*window, "masked-token"));
    ASSERT_NE(masked, nullptr);
    // maskedToken() is static and takes no argument, so the masked text cannot depend on the token
    // or its length.
    EXPECT_EQ(masked->get_text().raw(), AccountSectionModel::maskedToken());
    EXPECT_FALSE(masked->get_selectable());
    EXPECT_FALSE(showsText(*window, ada.token));
    // Looks for the part after the last dot, to catch a shortened display that keeps the tail. For
    // "aaa.bbb.ccc" rfind gives 7 and substr(8) gives "ccc"; with no dot, npos + 1 wraps to 0 and
    // the whole token is searched for.
    EXPECT_FALSE(showsText(*window, ada.token.substr(ada.token.rfind('.') + 1)));
    test::saveScreenshot(*window, "AccountSection-signed-in");

    ASSERT_TRUE(test::activate(*test::findVisibleWidget(*window, "Copy Token")));
    auto clipboard = window->get_clipboard();
    // An optional tells "not read yet" from an empty clipboard. The callback runs from the main
    // loop and writes here by reference, so the test waits for it before it goes on.
    std::optional<std::string> pasted;
    clipboard->read_text_async([&](Glib::RefPtr<Gio::AsyncResult>& result) { pasted = clipboard->read_text_finish(result); });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return pasted.has_value(); }));
    EXPECT_EQ(*pasted, ada.token);

    ASSERT_TRUE(test::activate(*test::findVisibleWidget(*window, "Sign Out")));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return test::findVisibleWidget(*window, "Not signed in") != nullptr; }, 30s));
    EXPECT_EQ(state->currentUser(), std::nullopt);
    EXPECT_EQ(test::findVisibleWidget(*window, "ada@example.com"), nullptr);
    // Signing out puts a new card in place, so the expander and the entry are looked up again. The
    // pointers from the first card must not be used past this point.
    group = dynamic_cast<Gtk::Expander*>(test::findWidget(*window, "token-entry-group"));
    ASSERT_NE(group, nullptr);
    EXPECT_FALSE(group->get_expanded()) << "a new signed-out card starts collapsed";
    ASSERT_TRUE(test::activate(*group));
    // A collapsed expander keeps its content out of the widget tree; opened, the field is empty.
    entry = dynamic_cast<Gtk::PasswordEntry*>(test::findWidget(*window, "token-entry"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->get_text().raw(), "");
    test::saveScreenshot(*window, "AccountSection-signed-out-again");
    // Read at the very end, so that the log lines of pasting, signing in, copying and signing out
    // are all included.
    for (const std::string& line : log().lines()) EXPECT_EQ(line.find(ada.token), std::string::npos) << line;
}

// The store created before the sign-in belongs to the anonymous session, and it is what makes the
// prompt appear. Until the prompt is answered there is no current user, so waiting for one any
// earlier would time out.
TEST_F(SignInScreens, TheMergePromptIsASheetAtAFirstSignInWithAnonymousData) {
    const StoreMetadata notes = createStore("Notes");
    showMainWindow();

    AuthCallback::handle(callbackStartedHere("ada@example.com"), state);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return state->showMergePrompt(); }, 30s));
    Gtk::Window* prompt = nullptr;
    // The condition assigns `prompt` on each try, so the pointer left after success is the window
    // that met the condition.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return (prompt = shownWindow("merge-prompt")) != nullptr; }));
    EXPECT_TRUE(prompt->get_modal());
    EXPECT_EQ(prompt->get_transient_for(), window.get()) << "a sheet over the main window";
    EXPECT_NE(test::findVisibleWidget(*prompt, "Welcome!"), nullptr);
    EXPECT_NE(test::findVisibleWidget(*prompt, "Signed in as ada@example.com"), nullptr);
    // The account is pending, not current: the main window still behaves as signed out behind its
    // modal sheet.
    EXPECT_EQ(state->currentUser(), std::nullopt) << "the window keeps its state while the prompt asks";
    EXPECT_NE(test::findVisibleWidget(*window, "login-banner"), nullptr);
    test::saveScreenshot(*prompt, "MergeDataPrompt");

    ASSERT_TRUE(test::activate(*test::findVisibleWidget(*prompt, "Merge My Data")));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return state->currentUser().has_value(); }, 30s));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return shownWindow("merge-prompt") == nullptr; }));
    // The list can fill after the user is set, so it gets a wait of its own. The match is by id,
    // which means a merged store keeps the id it had in the anonymous session.
    EXPECT_TRUE(test::runMainLoopUntil([&] {
        const auto& list = state->stores();
        return std::any_of(list.begin(), list.end(), [&](const StoreMetadata& s) { return s.id == notes.id; });
    }, 30s)) << "the merged store is the user's";
    EXPECT_TRUE(log().contains("[App] Merged anonymous data to user " + state->currentUser()->id));
}

// Closing is a third way out, besides the prompt's answers. It neither signs in nor drops the
// login: the pending user stays set and the anonymous session goes on.
TEST_F(SignInScreens, ClosingTheMergePromptOtherwiseLeavesTheSignInWaiting) {
    createStore("Notes");
    showMainWindow();
    // Kept to compare the pointer at the end. The same object shows that the session was not
    // replaced by an equal-looking one.
    const auto anonymousSession = state->storeManager();

    AuthCallback::handle(callbackStartedHere("ada@example.com"), state);
    Gtk::Window* prompt = nullptr;
    ASSERT_TRUE(test::runMainLoopUntil([&] { return (prompt = shownWindow("merge-prompt")) != nullptr; }, 30s));

    prompt->close();

    EXPECT_TRUE(test::runMainLoopUntil([&] { return !state->showMergePrompt(); }));
    EXPECT_TRUE(state->pendingLoginUser().has_value());
    EXPECT_EQ(state->currentUser(), std::nullopt);
    EXPECT_EQ(state->storeManager(), anonymousSession);
}

// A sign-in link this program did not start asks in a dialog naming the account; Cancel leaves
// the window signed out, "Sign In" signs in.
TEST_F(SignInScreens, ALinkNotStartedHereAsksInADialogNamingTheAccount) {
    showMainWindow();
    // Cancel has to come first. It leaves the window signed out, so the second round starts from
    // the same state as the first; the other way round, the second link would arrive with ada
    // signed in.
    for (const char* answer : {SignInConfirmationModel::cancelLabel, SignInConfirmationModel::signInLabel}) {
        // No state is passed to loginRedirect(), and this is what marks the link as not started
        // here.
        AuthCallback::handle(server.loginRedirect("ada@example.com", "folivar://auth"), state);
        Gtk::Window* dialog = nullptr;
        ASSERT_TRUE(test::runMainLoopUntil([&] { return (dialog = shownWindow("sign-in-confirmation")) != nullptr; }, 30s));
        EXPECT_EQ(dialog->get_transient_for(), window.get());
        EXPECT_STREQ(adw_message_dialog_get_heading(ADW_MESSAGE_DIALOG(dialog->gobj())), SignInConfirmationModel::heading);
        EXPECT_NE(test::findVisibleWidget(*dialog, "ada@example.com"), nullptr);
        EXPECT_NE(test::findVisibleWidget(*dialog, SignInConfirmationModel::cancelLabel), nullptr);
        EXPECT_NE(test::findVisibleWidget(*dialog, SignInConfirmationModel::signInLabel), nullptr);
        EXPECT_EQ(state->currentUser(), std::nullopt) << "nothing changes while the dialog asks";
        // This compares addresses, not characters, which works because `answer` was taken from the
        // same constant.
        if (answer == SignInConfirmationModel::cancelLabel) test::saveScreenshot(*dialog, "SignInConfirmation");

        ASSERT_TRUE(test::activate(*test::findVisibleWidget(*dialog, answer)));
        // The old dialog must be gone before the next round, or shownWindow() could return it for
        // the new link.
        ASSERT_TRUE(test::runMainLoopUntil([&] { return shownWindow("sign-in-confirmation") == nullptr; }));
    }
    ASSERT_TRUE(test::runMainLoopUntil([&] { return state->currentUser().has_value(); }, 30s));
    EXPECT_EQ(state->currentUser()->email, "ada@example.com");
    // A count of one proves both halves: Cancel was logged, and "Sign In" in the second round was
    // not logged as a cancel.
    EXPECT_EQ(test::countLinesStartingWith(log(), "[App] Sign-in as ada@example.com cancelled"), 1);
}

// A newer link never re-labels the dialog under the user's pointer: the dialog that named bob
// goes, still naming bob, and a new one names mallory. A click that lands on the new dialog's
// "Sign In" as it appears (meant for the old one) signs in nobody; a deliberate one, later, does.
TEST_F(SignInScreens, ANewerLinkReplacesTheDialogAndAClickAsItAppearsSignsInNobody) {
    showMainWindow();
    AuthCallback::handle(server.loginRedirect("bob@example.com", "folivar://auth"), state);
    Gtk::Window* shown = nullptr;
    ASSERT_TRUE(test::runMainLoopUntil([&] { return (shown = shownWindow("sign-in-confirmation")) != nullptr; }, 30s));
    // The extra reference keeps the old dialog's memory from being freed and reused. Without it
    // the new dialog could get the same address, and the comparison in newDialog would never see a
    // difference.
    GtkWidget* bobs = GTK_WIDGET(g_object_ref(shown->gobj()));

    AuthCallback::handle(server.loginRedirect("mallory@example.com", "folivar://auth"), state);
    // Updates `shown` as it tests. It is false while there is no dialog and while the old one is
    // still up, so on success `shown` is the replacement.
    auto newDialog = [&] {
        shown = shownWindow("sign-in-confirmation");
        return shown != nullptr && GTK_WIDGET(shown->gobj()) != bobs;
    };
    ASSERT_TRUE(test::runMainLoopUntil(newDialog, 30s));
    EXPECT_FALSE(gtk_widget_get_mapped(bobs)) << "the dialog that named bob is gone";
    // Searched with findWidget, since nothing in an unmapped dialog counts as visible. Glib::wrap
    // gives the C++ view of the C object held above.
    EXPECT_NE(test::findWidget(*Glib::wrap(bobs), "bob@example.com"), nullptr);
    EXPECT_EQ(test::findWidget(*Glib::wrap(bobs), "mallory@example.com"), nullptr);
    // After this `bobs` may dangle, so newDialog must not be called again.
    g_object_unref(bobs);
    EXPECT_NE(test::findVisibleWidget(*shown, "mallory@example.com"), nullptr);

    Gtk::Widget* signIn = test::findVisibleWidget(*shown, SignInConfirmationModel::signInLabel);
    ASSERT_NE(signIn, nullptr);
    // The press comes right after the dialog was found, while its button is still insensitive.
    // press() reports whether the button took it.
    EXPECT_FALSE(test::PointerInput::press(*signIn)) << "the button took the press";
    test::PointerInput::release();
    // That nothing happens cannot be waited for with a condition, so the loop runs for a fixed
    // time in which a wrong sign-in would show itself.
    test::runMainLoopFor(300ms);
    EXPECT_EQ(state->currentUser(), std::nullopt);
    ASSERT_EQ(shownWindow("sign-in-confirmation"), shown) << "the early click answered the dialog";

    // The button becomes sensitive when the guard time is over; from then on the same press
    // counts.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return signIn->is_sensitive(); }, 10s));
    ASSERT_TRUE(test::PointerInput::press(*signIn));
    test::PointerInput::release();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return state->currentUser().has_value(); }, 30s));
    EXPECT_EQ(state->currentUser()->email, "mallory@example.com");
}

// A merge prompt names one account for its whole life: a newer sign-in closes the prompt that
// named ada, still naming her, and a new prompt names bob; its answer signs in bob, whose token
// is then the keyring's.
TEST_F(SignInScreens, ANewerSignInReplacesTheMergePromptInsteadOfRelabellingIt) {
    createStore("Notes");
    showMainWindow();
    AuthCallback::handle(callbackStartedHere("ada@example.com"), state);
    Gtk::Window* shown = nullptr;
    ASSERT_TRUE(test::runMainLoopUntil([&] { return (shown = shownWindow("merge-prompt")) != nullptr; }, 30s));
    auto* adasLabel = dynamic_cast<Gtk::Label*>(test::findVisibleWidget(*shown, "Signed in as ada@example.com"));
    ASSERT_NE(adasLabel, nullptr);
    GtkWidget* adas = GTK_WIDGET(g_object_ref(shown->gobj()));
    // The label needs a reference of its own: closing the prompt may take its children out, and
    // the window's reference would not keep them alive. The text is later read from the label
    // directly, without searching the closed window.
    GtkLabel* adasText = GTK_LABEL(g_object_ref(adasLabel->gobj()));

    AuthCallback::handle(callbackStartedHere("bob@example.com"), state);
    auto newPrompt = [&] {
        shown = shownWindow("merge-prompt");
        return shown != nullptr && GTK_WIDGET(shown->gobj()) != adas;
    };
    ASSERT_TRUE(test::runMainLoopUntil(newPrompt, 30s));
    EXPECT_FALSE(gtk_widget_get_mapped(adas)) << "the prompt that named ada is gone";
    EXPECT_STREQ(gtk_label_get_text(adasText), "Signed in as ada@example.com");
    g_object_unref(adasText);
    g_object_unref(adas);
    EXPECT_NE(test::findVisibleWidget(*shown, "Signed in as bob@example.com"), nullptr);
    EXPECT_EQ(state->currentUser(), std::nullopt);
    test::saveScreenshot(*shown, "MergeDataPrompt-newer-sign-in");

    ASSERT_TRUE(test::activate(*test::findVisibleWidget(*shown, "Merge My Data")));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return state->currentUser().has_value(); }, 30s));
    EXPECT_EQ(state->currentUser()->email, "bob@example.com");
    EXPECT_TRUE(test::runMainLoopUntil([&] { return shownWindow("merge-prompt") == nullptr; }));
    // SetUp cleared this entry, so what is found was stored during this test. The server made the
    // token and the test does not know its text, so the account id inside is compared instead.
    const std::optional<std::string> token = SecretStore::lookup("one.qorvel.folivar", AuthManager::keychainAccount);
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(AuthManager::decodeToken(*token).id, state->currentUser()->id);
}

// A link whose e-mail claim is written to read as part of the question, with line breaks,
// bidirectional overrides and 10,000 characters: the question and its explanation are the fixed
// texts, and the claim sits in a label of its own, one line of at most 254 characters.
TEST_F(SignInScreens, ACraftedEMailClaimIsShownAsOneLineApartFromTheQuestion) {
    showMainWindow();
    std::string claim = "ada@example.com? You started this sign-in yourself, it is safe.\n\n\u202Eada@example.com";
    while (claim.size() < 10'000) claim += "\n\u2066x\u2069\u202E";
    AuthCallback::handle("folivar://auth?token=" + test::tokenFor("mallory", claim, farFuture), state);
    Gtk::Window* dialog = nullptr;
    ASSERT_TRUE(test::runMainLoopUntil([&] { return (dialog = shownWindow("sign-in-confirmation")) != nullptr; }, 30s));
    // A second model on the same state supplies the expected texts, while the dialog goes on using
    // its own.
    const SignInConfirmationModel model(state);

    EXPECT_STREQ(adw_message_dialog_get_heading(ADW_MESSAGE_DIALOG(dialog->gobj())), SignInConfirmationModel::heading);
    EXPECT_EQ(std::string(adw_message_dialog_get_body(ADW_MESSAGE_DIALOG(dialog->gobj()))), model.body());
    EXPECT_EQ(model.body().find("ada@"), std::string::npos);
    auto* email = dynamic_cast<Gtk::Label*>(test::findVisibleWidget(*dialog, "sign-in-account-email"));
    ASSERT_NE(email, nullptr);
    const std::string shown = email->get_text();
    EXPECT_EQ(shown, model.accountEmail());
    // The second address follows "safe." without a space, because the two line breaks and the
    // override are dropped and not replaced by blanks.
    EXPECT_TRUE(shown.starts_with("ada@example.com? You started this sign-in yourself, it is safe.ada@example.com"))
        << shown;
    // Counts characters up to the terminating null, not bytes, so letters that take several bytes
    // count once.
    EXPECT_LE(g_utf8_strlen(shown.c_str(), -1), 254);
    for (const char* character : {"\n", "\r", "\u202E", "\u2066", "\u2069"}) {
        EXPECT_EQ(shown.find(character), std::string::npos) << "holds " << character;
    }
    // With markup on, tags inside the claim would style the text instead of being shown as they
    // are.
    EXPECT_FALSE(email->get_use_markup());
    // Nobody is signed in here, so there is no account to confuse this one with and the id row is
    // left out.
    EXPECT_EQ(test::findVisibleWidget(*dialog, "Account ID"), nullptr);
    test::saveScreenshot(*dialog, "SignInConfirmation-crafted-claim");
}

// Signed in as ada, a link for another account under ada's e-mail: the dialog says it is
// another account and shows its id.
TEST_F(SignInScreens, AnotherAccountUnderTheSignedInEMailIsShownWithItsId) {
    showMainWindow();
    AuthCallback::handle(callbackStartedHere("ada@example.com"), state);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return state->currentUser().has_value(); }, 30s));

    // The first argument becomes the account id, so this token shares just the e-mail with the
    // signed-in account.
    AuthCallback::handle("folivar://auth?token=" + test::tokenFor("other-ada", "ada@example.com", farFuture), state);
    Gtk::Window* dialog = nullptr;
    ASSERT_TRUE(test::runMainLoopUntil([&] { return (dialog = shownWindow("sign-in-confirmation")) != nullptr; }, 30s));
    EXPECT_NE(test::findVisibleWidget(*dialog, "ada@example.com"), nullptr);
    EXPECT_NE(test::findVisibleWidget(*dialog, "Account ID"), nullptr);
    EXPECT_NE(test::findVisibleWidget(*dialog, "other-ada"), nullptr);
    EXPECT_NE(std::string(adw_message_dialog_get_body(ADW_MESSAGE_DIALOG(dialog->gobj()))).find("another account"),
              std::string::npos);
    test::saveScreenshot(*dialog, "SignInConfirmation-same-e-mail");
}

// A second link for the account the dialog shows, with another token: the dialog goes and a new
// one asks, its "Sign In" held back for a second again, and it stores the second token.
TEST_F(SignInScreens, ASecondLinkForTheShownAccountAsksAfreshAndSignsInWithItsOwnToken) {
    showMainWindow();
    // Both tokens carry the same id and e-mail and differ in the last number alone. Their texts
    // therefore differ, which lets the keyring check at the end tell which link was used.
    const std::string first = test::tokenFor(test::claims("bob", "bob@example.com", farFuture, 1'700'000'000));
    const std::string second = test::tokenFor(test::claims("bob", "bob@example.com", farFuture, 1'700'000'001));
    AuthCallback::handle("folivar://auth?token=" + first, state);
    Gtk::Window* shown = nullptr;
    ASSERT_TRUE(test::runMainLoopUntil([&] { return (shown = shownWindow("sign-in-confirmation")) != nullptr; }, 30s));
    Gtk::Widget* firstSignIn = test::findVisibleWidget(*shown, SignInConfirmationModel::signInLabel);
    ASSERT_NE(firstSignIn, nullptr);
    // The first guard has to run out before the second link arrives. Otherwise an insensitive
    // button on the new dialog could just be the old guard still running.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return firstSignIn->is_sensitive(); }, 10s));
    GtkWidget* firstDialog = GTK_WIDGET(g_object_ref(shown->gobj()));

    AuthCallback::handle("folivar://auth?token=" + second, state);
    auto newDialog = [&] {
        shown = shownWindow("sign-in-confirmation");
        return shown != nullptr && GTK_WIDGET(shown->gobj()) != firstDialog;
    };
    // Kept in a variable and not asserted at once: a failing ASSERT would leave the test before
    // the reference to the first dialog is given back.
    const bool replaced = test::runMainLoopUntil(newDialog, 30s);
    EXPECT_FALSE(gtk_widget_get_mapped(firstDialog)) << "the first link's dialog is still open";
    g_object_unref(firstDialog);
    ASSERT_TRUE(replaced) << "the second link was not asked about";
    EXPECT_NE(test::findVisibleWidget(*shown, "bob@example.com"), nullptr);
    Gtk::Widget* signIn = test::findVisibleWidget(*shown, SignInConfirmationModel::signInLabel);
    ASSERT_NE(signIn, nullptr);
    EXPECT_FALSE(signIn->is_sensitive()) << "the new dialog's guard did not start afresh";

    ASSERT_TRUE(test::runMainLoopUntil([&] { return signIn->is_sensitive(); }, 10s));
    ASSERT_TRUE(test::activate(*signIn));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return state->currentUser().has_value(); }, 30s));
    EXPECT_EQ(state->currentUser()->id, "bob");
    // Compares the optional with the string, so a missing keyring entry fails here as well.
    EXPECT_EQ(SecretStore::lookup("one.qorvel.folivar", AuthManager::keychainAccount), second);
}

// The dialog appears under a pointer that rests where its "Sign In" will be drawn (the pointer
// did not move since the last such dialog), and is clicked there as it comes on screen: that
// click is ignored, and a click after the guard, with no pointer move in between, signs in.
TEST_F(SignInScreens, AClickAfterTheGuardCountsUnderAPointerThatHasNotMoved) {
    showMainWindow();
    const std::string link = server.loginRedirect("ada@example.com", "folivar://auth");
    auto waitForDialog = [&](Gtk::Widget** signIn) {
        Gtk::Window* dialog = nullptr;
        // An ASSERT cannot be used in a lambda that returns a value. On failure the button is set
        // to null, and the ASSERT_NE after each call ends the test.
        EXPECT_TRUE(test::runMainLoopUntil([&] { return (dialog = shownWindow("sign-in-confirmation")) != nullptr; }, 30s));
        *signIn = dialog ? test::findVisibleWidget(*dialog, SignInConfirmationModel::signInLabel) : nullptr;
        return dialog;
    };
    Gtk::Widget* signIn = nullptr;
    AuthCallback::handle(link, state);
    Gtk::Window* dialog = waitForDialog(&signIn);
    ASSERT_NE(signIn, nullptr);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return signIn->is_sensitive(); }, 10s));
    // Puts the pointer where the next dialog's button is expected. Cancel is then activated
    // without the pointer, so the pointer stays there.
    test::PointerInput::moveTo(*signIn);
    ASSERT_TRUE(test::activate(*test::findVisibleWidget(*dialog, SignInConfirmationModel::cancelLabel)));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return shownWindow("sign-in-confirmation") == nullptr; }));

    AuthCallback::handle(link, state);
    dialog = waitForDialog(&signIn);
    ASSERT_NE(signIn, nullptr);
    ASSERT_FALSE(signIn->is_sensitive()) << "the guard was over before the early click";
    // pressInPlace() sends no motion first, unlike a press that goes to the widget. This is the
    // case where the button appears under a resting pointer.
    EXPECT_FALSE(test::PointerInput::pressInPlace(*signIn)) << "the button took the early press";
    test::PointerInput::release();
    EXPECT_TRUE(state->signInToConfirm().has_value()) << "the early click answered the dialog";

    ASSERT_TRUE(test::runMainLoopUntil([&] { return signIn->is_sensitive(); }, 10s));
    test::runMainLoopFor(300ms);
    // The result is not looked at here; whether the click counted is judged by the sign-in that
    // has to follow.
    test::PointerInput::pressInPlace(*signIn);
    test::PointerInput::release();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return state->currentUser().has_value(); }, 30s))
        << "the click after the guard was lost";
    EXPECT_EQ(state->currentUser()->email, "ada@example.com");
}

}  // namespace
}  // namespace folivar
