// The window shell in this process under a real display: the main window from the manifest,
// the embedded splash page, the script interface, commands and events.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "shell/shell.hpp"
#include "support/display.hpp"
#include "support/shell_harness.hpp"
#include "support/versions.hpp"

namespace shell = orvik::shell;
using orvik::AppHandle;
using namespace std::chrono_literals;

namespace {

// Drives one shell, started once for the whole suite, by running scripts in its page and comparing
// the JSON they return with what is expected. A page's invocation goes to test_dispatcher, which
// answers in place or through a worker thread, while native events go the other way through emit
// and are awaited by pumping the main loop. Close and exit requests are vetoed by the suite's
// handlers, so one test cannot end the shell for the next. The tests also share the page: no test
// navigates, so globals and listeners left by one are still there for those after it.
[[maybe_unused]] auto* const xvfb = ::testing::AddGlobalTestEnvironment(new orvik::testing::XvfbEnvironment);

constexpr auto kTimeout = orvik::testing::kUiTimeout;

// Workers that answer invocations from other threads; joined at the end of the suite.
std::mutex workers_mutex;
std::vector<std::thread> workers;

// The function may start before this returns. Teardown joins while holding the same mutex, so a
// function passed here must not call on_worker itself, or the join would wait for it forever.
void on_worker(std::function<void()> fn) {
    std::lock_guard lock(workers_mutex);
    workers.emplace_back(std::move(fn));
}

// The program's dispatcher for these tests, under names that pages are granted.
bool test_dispatcher(const AppHandle& app, shell::Invocation& inv) {
    if (inv.command == "get_app_state") {  // answered in place
        inv.reply.resolve(inv.args);
        return true;
    }
    if (inv.command == "start_project") {  // answered from another thread
        // The reply and arguments are copied because inv is a reference and the worker may run
        // after the dispatcher has returned. Returning true claims the command even though its
        // answer may still be on the way.
        on_worker([reply = inv.reply, args = inv.args] { reply.resolve({{"from", "worker"}, {"args", args}}); });
        return true;
    }
    if (inv.command == "stop_project") {  // fails from another thread
        on_worker([reply = inv.reply] { reply.reject("boom"); });
        return true;
    }
    if (inv.command == "refresh_ferrowick") {  // an event, then the answer, both from another thread
        // The emit must stay ahead of the resolve: AnEventSentBeforeAnAnswerArrivesFirst checks
        // that the page sees them in this order. The handle is captured by value so that the
        // worker has its own.
        on_worker([app, reply = inv.reply] {
            (void)app.emit("order", "event");
            reply.resolve("answer");
        });
        return true;
    }
    // False leaves the command unclaimed, which the page sees as "Command open_external not found"
    // when it invokes that granted name.
    return false;
}

class ShellWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shell::ShellOptions options;
        options.invoke_handler = test_dispatcher;
        // A close request becomes a hide, which keeps the window available to later tests. The
        // lookup by label can come back empty, hence the check before hiding.
        options.on_window_event = [](const AppHandle& app, shell::WindowEvent& ev) {
            ev.prevent_close();
            if (auto w = app.get_window(ev.label)) (void)w->hide();
        };
        // Records the code, then vetoes the exit, so a test can see that the page asked to leave
        // while the shell goes on running.
        options.on_run_event = [](const AppHandle&, shell::RunEvent& ev) {
            exit_requests_.push_back(ev.code);
            ev.prevent_exit();
        };
        auto h = orvik::testing::ShellHarness::start(std::move(options));
        ASSERT_TRUE(h) << h.error().render();
        // Ownership passes to a raw static pointer that TearDownTestSuite deletes; shell_ and app_
        // are borrowed from the harness and are valid only while it lives.
        harness_ = h->release();
        shell_ = &harness_->shell();
        app_ = &harness_->app();
    }

    static void TearDownTestSuite() {
        {
            // Workers are joined before the harness is deleted because one may still be answering
            // through its reply or app handle.
            std::lock_guard lock(workers_mutex);
            for (auto& t : workers) t.join();
            workers.clear();
        }
        delete harness_;
        harness_ = nullptr;
    }

    // Static, like eval_json below, so that captureless lambdas given to pump_until can call them.
    static orvik::Result<std::string> eval(const std::string& body) { return harness_->eval(body); }
    static nlohmann::json eval_json(const std::string& body) { return harness_->eval_json(body); }

    static inline orvik::testing::ShellHarness* harness_ = nullptr;
    static inline orvik::shell_gtk::GtkShell* shell_ = nullptr;
    static inline const AppHandle* app_ = nullptr;
    // Filled by the run-event handler and shared by the suite, so a test that compares the whole
    // list has to clear it first.
    static inline std::vector<int> exit_requests_;
};

using orvik::testing::settle;

TEST_F(ShellWindow, MainWindowFromTheManifest) {
    auto w = app_->get_window("main");
    ASSERT_TRUE(w);
    // The fallbacks here are values that fail the check, so a query that returns an error cannot
    // pass for a correct window.
    EXPECT_EQ(w->title().value_or(""), "Orvik");
    EXPECT_TRUE(w->is_maximized().value_or(false));
    EXPECT_TRUE(w->is_visible().value_or(false));
    EXPECT_FALSE(app_->get_window("other"));
}

TEST_F(ShellWindow, SplashPageAndEmbeddedFiles) {
    // The font is fetched by a path relative to the page, the other two by absolute paths.
    // fileRead starts as "refused" and changes only if the file fetch succeeds. Waiting for
    // document.fonts.ready lets pending font loads finish before check() is asked.
    auto r = eval_json(R"JS(
        const page = await fetch("/index.html");
        const font = await fetch("fonts/QiroMonoVariable.woff2");
        const missing = await fetch("/nothing-here.html");
        let fileRead = "refused";
        try { await fetch("file:///etc/hostname"); fileRead = "allowed"; } catch (e) {}
        await document.fonts.ready;
        return {
          title: document.title,
          pageStatus: page.status,
          pagePolicy: page.headers.get("content-security-policy"),
          metaPolicy: document.querySelectorAll("meta[http-equiv]").length,
          fontStatus: font.status,
          fontType: font.headers.get("content-type"),
          fontBytes: (await font.arrayBuffer()).byteLength,
          fontLoaded: document.fonts.check('16px "Qiro Mono"'),
          missingStatus: missing.status,
          fileRead: fileRead,
          prototypeFrozen: Object.isFrozen(Object.prototype),
        };
    )JS");
    EXPECT_EQ(r["title"], "Orvik");
    EXPECT_EQ(r["pageStatus"], 200);
    // headers.get gives null for an absent header, so together with the count of zero meta tags
    // this shows that the page carries no policy in either place.
    EXPECT_TRUE(r["pagePolicy"].is_null());
    EXPECT_EQ(r["metaPolicy"], 0);
    EXPECT_EQ(r["fontStatus"], 200);
    EXPECT_EQ(r["fontType"], "font/woff2");
    const shell::EmbeddedFile* font = app_->context()->assets.find("/fonts/QiroMonoVariable.woff2");
    ASSERT_NE(font, nullptr);
    // Comparing with the size in the embedded table catches a binary file that was cut short or
    // re-encoded as text on its way to the page.
    EXPECT_EQ(r["fontBytes"], font->size);
    EXPECT_EQ(r["fontLoaded"], true);
    EXPECT_EQ(r["missingStatus"], 404);
    EXPECT_EQ(r["fileRead"], "refused");
    EXPECT_EQ(r["prototypeFrozen"], false);
}

TEST_F(ShellWindow, SplashPageAskedForTheStateAndListens) {
    // Its get_app_state reached the dispatcher (which echoes the arguments: {}).
    auto err = eval_json("return window.__splash.lastError;");
    EXPECT_TRUE(err.is_null()) << err;
    // A state event reaches it and is shown.
    ASSERT_TRUE(app_->emit("state_changed", orvik::json::Value{{"version", "9.9.9"},
                                                               {"paired", false},
                                                               {"projects", orvik::json::Value::array()},
                                                               {"error", "port taken"}}));
    // A successful emit does not mean that the page has handled the event, so the text is polled
    // while the main loop runs. The version is then read once, without a wait of its own.
    ASSERT_TRUE(orvik::testing::pump_until(
        [] { return eval_json("return document.getElementById('error').textContent;") == "port taken"; }, kTimeout));
    EXPECT_EQ(eval_json("return document.getElementById('version').textContent;"), "version 9.9.9");
}

TEST_F(ShellWindow, InvokeAnswersComeBack) {
    // The echo carries a number, a boolean, a null and nested containers both ways, and settle
    // turns the outcome into an object with either ok or err. The next two calls cover a resolve
    // and a reject from a worker.
    EXPECT_EQ(eval_json(settle("__ORVIK__.invoke('get_app_state', { a: 1, b: [true, null] })")),
              (nlohmann::json{{"ok", {{"a", 1}, {"b", {true, nullptr}}}}}));
    EXPECT_EQ(eval_json(settle("__ORVIK__.invoke('start_project', { projectId: 'p1' })")),
              (nlohmann::json{{"ok", {{"from", "worker"}, {"args", {{"projectId", "p1"}}}}}}));
    EXPECT_EQ(eval_json(settle("__ORVIK__.invoke('stop_project', {})")), (nlohmann::json{{"err", "boom"}}));
}

TEST_F(ShellWindow, UnhandledNamesAreNotFoundUngrantedNamesRefused) {
    // Granted but handled by nobody.
    EXPECT_EQ(eval_json(settle("__ORVIK__.invoke('open_external', { url: 'x' })")),
              (nlohmann::json{{"err", "Command open_external not found"}}));
    // A module command that is not built: its own name.
    EXPECT_EQ(eval_json(settle("__ORVIK__.invoke('app.identifier')")),
              (nlohmann::json{{"err", "Command identifier not found"}}));
    // Not granted: refused before any handler, whatever the dispatcher knows.
    for (const char* name : {"foo", "get_update_settings", "set_auto_download_updates", "stage_update", "GET_APP_STATE",
                             "get_app_state ", "opener.open", "window.close"}) {
        // Names are matched exactly: upper case or a trailing space is enough to be refused. The
        // error repeats the name as sent, so "get_app_state " yields two spaces before "not
        // allowed".
        EXPECT_EQ(eval_json(settle(std::string("__ORVIK__.invoke('") + name + "')")),
                  (nlohmann::json{{"err", std::string("Command ") + name + " not allowed by ACL"}}))
            << name;
    }
}

TEST_F(ShellWindow, ModuleCommands) {
    EXPECT_EQ(eval_json(settle("__ORVIK__.app.getName()")), (nlohmann::json{{"ok", "Orvik"}}));
    EXPECT_EQ(eval_json(settle("__ORVIK__.app.getVersion()")),
              (nlohmann::json{{"ok", orvik::testing::versions::running()}}));
    auto bad = eval_json(settle("__ORVIK__.invoke('event.listen', { event: 7, handler: 1 })"));
    ASSERT_TRUE(bad.contains("err"));
    // The event name was the number 7 instead of a string. Only the mention of "event" is
    // required, which leaves the rest of the wording free.
    EXPECT_NE(bad["err"].get<std::string>().find("event"), std::string::npos);

    // The page's exit command is an exit request for the program's run-event handler.
    exit_requests_.clear();
    // The handler vetoes the exit, so the page lives to receive its answer, a null. One request
    // with code 3 is recorded and the shell still has no exit code.
    EXPECT_EQ(eval_json(settle("__ORVIK__.process.exit(3)")), (nlohmann::json{{"ok", nullptr}}));
    EXPECT_EQ(exit_requests_, std::vector<int>{3});
    EXPECT_FALSE(shell_->exit_code());
}

TEST_F(ShellWindow, EventsReachListeningPagesOnly) {
    // Emitted from another thread while the page listens.
    ASSERT_EQ(eval_json(R"JS(
        window.__got = [];
        window.__unlisten = await __ORVIK__.listen("ping", (e) => window.__got.push([e.event, e.payload]));
        return typeof window.__unlisten;
    )JS"),
              "function");
    // The join blocks the main thread, so this also requires that emit from another thread returns
    // without waiting for the main loop. Delivery happens later, in the pump below.
    std::thread([app = *app_] { ASSERT_TRUE(app.emit("ping", {{"n", 1}})); }).join();
    ASSERT_TRUE(orvik::testing::pump_until([] { return eval_json("return window.__got.length;") == 1; }, kTimeout));
    EXPECT_EQ(eval_json("return window.__got[0];"), (nlohmann::json{"ping", {{"n", 1}}}));

    // After unlisten the event is no longer pushed; a page emit reaches listeners of the same page.
    ASSERT_EQ(eval_json(R"JS(
        await window.__unlisten();
        window.__other = [];
        await __ORVIK__.listen("other", (e) => window.__other.push(e.payload));
        await __ORVIK__.emit("other", "from-page");
        return true;
    )JS"),
              true);
    // This ping goes out before the native "other" event, which serves as a marker: once __other
    // holds two entries, a ping still being pushed would have been due earlier. That is why __got
    // can be checked at once for its old length of 1.
    ASSERT_TRUE(app_->emit("ping", {{"n", 2}}));
    ASSERT_TRUE(app_->emit("other", "native"));
    ASSERT_TRUE(orvik::testing::pump_until([] { return eval_json("return window.__other.length;") == 2; }, kTimeout));
    EXPECT_EQ(eval_json("return window.__other;"), (nlohmann::json{"from-page", "native"}));
    EXPECT_EQ(eval_json("return window.__got.length;"), 1);
}

TEST_F(ShellWindow, AnEventSentBeforeAnAnswerArrivesFirst) {
    // The push of the answer runs only after the invoke has settled, so an event that arrived late
    // would leave "answer" first or alone in the list.
    EXPECT_EQ(eval_json(R"JS(
        const seq = [];
        await __ORVIK__.listen("order", (e) => seq.push(e.payload));
        seq.push(await __ORVIK__.invoke("refresh_ferrowick"));
        return seq;
    )JS"),
              (nlohmann::json{"event", "answer"}));
}

TEST_F(ShellWindow, ArgumentsThatCannotBecomeJsonAreAnsweredWithAnError) {
    // A cycle, a BigInt, lone surrogates: the promise settles with an error, never hangs.
    for (const char* args : {"(() => { const a = { n: 1 }; a.self = a; return a; })()", "{ n: 10n }",
                             "{ s: '\\udc00' }", "{ s: 'a\\ud800b' }", "['\\ud83d']"}) {
        // The dispatcher resolves get_app_state with whatever it receives, so an err here comes
        // from handling the arguments. JSON.stringify throws on a cycle or a BigInt, and a lone
        // surrogate has no valid UTF-8 form. Error texts differ by case, so they need only be
        // non-empty.
        auto answer = eval_json(settle(std::string("__ORVIK__.invoke('get_app_state', ") + args + ")"));
        ASSERT_TRUE(answer.contains("err")) << args << " -> " << answer;
        EXPECT_FALSE(answer["err"].get<std::string>().empty()) << args;
    }
    // The page goes on working.
    EXPECT_EQ(eval_json(settle("__ORVIK__.invoke('get_app_state', { a: 1 })")), (nlohmann::json{{"ok", {{"a", 1}}}}));
}

TEST_F(ShellWindow, InvocationWithoutTheKeyIsNotAnswered) {
    // Both messages bypass the page interface: one has a wrong key, the other is not even an
    // object. The flag is set on success and on failure alike, so false means that both promises
    // are still pending, not rejected. The zero timeout gives their callbacks a turn before the
    // flag is read.
    EXPECT_EQ(eval_json(R"JS(
        let settled = false;
        const handler = window.webkit.messageHandlers.orvik_ipc;
        handler.postMessage({ key: "not-the-key", cmd: "get_app_state", args: {} })
          .then(() => { settled = true; }, () => { settled = true; });
        handler.postMessage("garbage").then(() => { settled = true; }, () => { settled = true; });
        // Invocations are handled in order: once this one is answered, the others were seen.
        await __ORVIK__.invoke("get_app_state", {});
        await new Promise((r) => setTimeout(r, 0));
        return settled;
    )JS"),
              false);
}

TEST_F(ShellWindow, ClosingHidesTheWindow) {
    auto w = app_->get_window("main");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->close());
    // The fallback of true keeps a failed query from counting as hidden.
    ASSERT_TRUE(orvik::testing::pump_until([&] { return !w->is_visible().value_or(true); }, kTimeout));
    EXPECT_TRUE(app_->get_window("main"));
    // The window is shown again because the suite shares it and the screenshot test below takes
    // its picture.
    ASSERT_TRUE(w->show());
    ASSERT_TRUE(w->set_focus());
    ASSERT_TRUE(orvik::testing::pump_until([&] { return w->is_visible().value_or(false); }, kTimeout));
}

TEST_F(ShellWindow, ScreenshotIsNotBlank) {
    auto png = orvik::testing::artefact_dir() / "shell-splash.png";
    // A picture left by an earlier run could otherwise satisfy the check.
    std::filesystem::remove(png);
    // Each attempt takes a new snapshot, so a failed one or a page not yet painted leads to
    // another try until the time runs out.
    ASSERT_TRUE(orvik::testing::pump_until(
        [&] {
            std::optional<orvik::Status> done;
            app_->get_window("main")->snapshot(png, [&](orvik::Status s) { done = std::move(s); });
            if (!orvik::testing::pump_until([&] { return done.has_value(); }, kTimeout) || !*done) return false;
            auto stats = orvik::testing::picture_stats(png);
            // A blank picture has a single colour and fails; 16 distinct colours are still too few
            // and 17 are enough, provided the picture is at least 900 pixels wide.
            return stats && stats->width >= 900 && stats->distinct_colours > 16;
        },
        kTimeout))
        << png;
}

}  // namespace
