/*
 * Maps the command names a page calls to C++ functions. A table row couples a name with parameter
 * descriptors and a body fixed at compile time; invoke_handler finds the row and runs it, and
 * take_all turns the JSON arguments into typed values, so that a bad argument rejects the reply
 * before the body runs. Rows made by in_place answer before the call returns, while those made by
 * task run on the global runtime and answer later. A second table holds the facilities' commands;
 * it is handed out whole and not searched by invoke_handler. The bodies at the end include the one
 * that opens links.
 */
#include "desktop/commands.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <tuple>
#include <utility>
#include <vector>

#include "control_server/supervisor_server.hpp"
#include "core/net.hpp"
#include "core/process.hpp"
#include "desktop/operator_commands.hpp"
#include "desktop/pair_commands.hpp"
#include "desktop/preview_commands.hpp"
#include "desktop/project_commands.hpp"
#include "desktop/quit.hpp"
#include "desktop/state.hpp"
#include "shell/acl.hpp"
#include "updater/update_commands.hpp"

namespace orvik::commands {

namespace {

// ---------------------------------------------------------------------------------------
// Parameters

// What a parameter is taken from: the calling command's name, its arguments and the app.
struct Call {
    // The members are borrowed, so a Call must not outlive what it was built from. Both users
    // build one just for a take_all call.
    const AppHandle& app;
    std::string_view command;
    const json::Value& args;

    // The argument's member, or null when the arguments hold none.
    const json::Value* member(std::string_view key) const {
        // Arguments that are not an object count as holding nothing: a command that reads no
        // argument still runs, and one that needs an argument reports it missing.
        if (!args.is_object()) return nullptr;
        auto it = args.find(key);
        // Points into args, so it is good only while args is unchanged.
        return it == args.end() ? nullptr : &*it;
    }
    std::string missing(std::string_view key) const {
        return fmt::format("command {}: missing argument `{}`", command, key);
    }
    std::string wrong_type(std::string_view key, std::string_view expected) const {
        return fmt::format("command {}: argument `{}` must be {}", command, key, expected);
    }
    std::string missing_state(std::string_view name) const {
        return fmt::format("command {}: `{}` is not available", command, name);
    }
};

// A parameter descriptor: take_all needs just the nested `type` and take(), so a new kind of
// parameter is another struct with these two. Here a JSON null is a wrong type, not a missing
// argument: {"url": null} gives "command open_external: argument `url` must be a string".
struct Text {
    using type = std::string;
    std::string_view key;
    PageResult<type> take(const Call& c) const {
        const json::Value* v = c.member(key);
        if (!v) return std::unexpected(c.missing(key));
        if (!v->is_string()) return std::unexpected(c.wrong_type(key, "a string"));
        return v->get<std::string>();
    }
};

// Nothing is converted: 1 and "true" are both refused.
struct Flag {
    using type = bool;
    std::string_view key;
    PageResult<type> take(const Call& c) const {
        const json::Value* v = c.member(key);
        if (!v) return std::unexpected(c.missing(key));
        if (!v->is_boolean()) return std::unexpected(c.wrong_type(key, "a boolean"));
        return v->get<bool>();
    }
};

// An absent member and a null both read as none, but another type is still an error, so a page's
// mistake is not taken for an omitted value.
struct OptionalText {
    using type = std::optional<std::string>;
    std::string_view key;
    PageResult<type> take(const Call& c) const {
        const json::Value* v = c.member(key);
        if (!v || v->is_null()) return type{};
        if (!v->is_string()) return std::unexpected(c.wrong_type(key, "a string or null"));
        return type{v->get<std::string>()};
    }
};

// Cannot fail. The body gets a handle of its own, which a task needs because it can outlast the
// call that started it.
struct App {
    using type = AppHandle;
    PageResult<type> take(const Call& c) const { return c.app; }
};

// Shared state registered with the window shell, by its parameter name.
template <class T>
struct State {
    using type = std::shared_ptr<T>;
    // Used in the error text alone; the lookup goes by the type T.
    std::string_view name;
    PageResult<type> take(const Call& c) const {
        // State that is not there becomes an error for the page, so a body does not receive an
        // empty pointer.
        if (auto v = c.app.try_state<T>()) return v;
        return std::unexpected(c.missing_state(name));
    }
};

constexpr Text text(std::string_view key) { return {key}; }
constexpr Flag flag(std::string_view key) { return {key}; }
constexpr OptionalText optional_text(std::string_view key) { return {key}; }
constexpr App app{};
// The quoted names appear in errors, as in "command start_project: `sup` is not available".
constexpr State<machine_supervisor::LockedMachineSupervisor> sup{"sup"};
constexpr State<state::LockedStartupError> rt{"rt"};
constexpr State<supervisor_server::ServerAccess> sup_url{"supUrl"};

// Takes the parameters in order; the first that fails is the error and the rest are not
// looked at.
template <class... P>
PageResult<std::tuple<typename P::type...>> take_all(const Call& c, const P&... params) {
    // Doubles as the sign that an earlier parameter failed, which works because the messages Call
    // builds are never empty.
    std::string error;
    // Gives nullopt for a failed parameter and a skipped one alike. A row without parameters, such
    // as quit_cancel, never calls it, hence the maybe_unused.
    [[maybe_unused]] auto one = [&](const auto& p) -> std::optional<typename std::decay_t<decltype(p)>::type> {
        if (!error.empty()) return std::nullopt;
        auto v = p.take(c);
        if (!v) {
            error = std::move(v.error());
            return std::nullopt;
        }
        return std::move(*v);
    };
    // A braced list is evaluated left to right.
    std::tuple<std::optional<typename P::type>...> taken{one(params)...};
    if (!error.empty()) return std::unexpected(std::move(error));
    // Reached only when no parameter failed, so every optional holds a value and may be
    // dereferenced.
    return std::apply([](auto&... v) { return std::tuple<typename P::type...>(std::move(*v)...); }, taken);
}

// ---------------------------------------------------------------------------------------
// The table

struct Command {
    // A view that run_task keeps using after the call has returned, so it must name text that
    // lives as long as the program; the rows use string literals.
    std::string_view name;
    // Must agree with how `run` behaves. The helpers in_place and task set the two together, so
    // rows are best made through them.
    bool in_place;
    std::function<void(const AppHandle&, shell::Invocation&)> run;
};

// Shared by invoke_handler and run_task, so a throw reads the same to the page whichever way the
// command ran.
std::string failed_text(std::string_view name, const std::exception& e) {
    return fmt::format("command {} failed: {}", name, e.what());
}

template <auto Body, class... P>
Command in_place(std::string_view name, P... params) {
    return {name, true, [name, params...](const AppHandle& a, shell::Invocation& inv) {
                auto taken = take_all(Call{a, name, inv.args}, params...);
                if (!taken) return inv.reply.reject(std::move(taken.error()));
                // The values reach Body in the order the row lists them. A wrong type does not
                // compile, but two swapped texts would, as with "code" and "machineName" of
                // redeem_pair. A throw from Body leaves through here and becomes a rejection in
                // invoke_handler.
                inv.reply.answer(std::apply(Body, std::move(*taken)));
            }};
}

// Everything is taken by value because the coroutine may run on after the Invocation is gone;
// references would then dangle.
template <auto Body, class... P>
async::Task<void> run_task(AppHandle a, std::string_view name, json::Value args, shell::Reply reply, P... params) {
    auto taken = take_all(Call{a, name, args}, params...);
    if (!taken) {
        reply.reject(std::move(taken.error()));
        co_return;
    }
    // Carries the message out of the handler, so the reply is rejected after the exception has
    // been dealt with.
    std::optional<std::string> crashed;
    try {
        reply.answer(co_await std::apply(Body, std::move(*taken)));
    } catch (const std::exception& e) {
        crashed = failed_text(name, e);
    }
    if (crashed) reply.reject(std::move(*crashed));
}

template <auto Body, class... P>
Command task(std::string_view name, P... params) {
    return {name, false, [name, params...](const AppHandle& a, shell::Invocation& inv) {
                // The arguments are moved out, so inv holds none afterwards. The reply is passed
                // as a copy, which leaves inv.reply usable for invoke_handler's rejection if
                // starting the task throws.
                async::spawn(async::Runtime::global(),
                             run_task<Body>(a, name, std::move(inv.args), inv.reply, params...), name);
            }};
}

// A row's body has to yield an Answer; the co_return here turns the result of get_app_state into
// one.
async::Task<Answer> app_state(AppHandle a, state::SharedStartupError last_error, state::SharedSupervisor supervisor) {
    co_return co_await state::get_app_state(std::move(a), std::move(last_error), std::move(supervisor));
}

const std::vector<Command>& table() {
    // Built on the first call, once even when threads race for it, and constant from then on. The
    // pointers find gives out and the views in names() rely on its rows never moving.
    static const std::vector<Command> commands = {
        // The application state, the program itself, links and the quit handshake.
        task<&app_state>("get_app_state", app, rt, sup),
        task<&open_external>("open_external", text("url")),
        in_place<&restart_app>("restart_app", app),
        in_place<&set_unsaved_work>("set_unsaved_work", flag("unsaved")),
        in_place<&quit_hold>("quit_hold", app, flag("show")),
        in_place<&quit_cancel>("quit_cancel"),
        in_place<&quit_proceed>("quit_proceed", app),
        // Projects.
        task<&project_commands::start_project>("start_project", text("projectId"), app, sup, rt),
        task<&project_commands::stop_project>("stop_project", text("projectId"), app, sup, rt),
        task<&project_commands::delete_project_local>("delete_project_local", text("projectId"), flag("confirm"), app,
                                                      sup, rt),
        // Pairing and the agent.
        task<&pair_commands::redeem_pair>("redeem_pair", text("code"), text("machineName"), optional_text("lumdarUrl"),
                                          app),
        task<&pair_commands::unpair_machine>("unpair_machine", app, sup, rt, sup_url),
        task<&pair_commands::refresh_ferrowick>("refresh_ferrowick", app, sup, rt, sup_url),
        // The operator identity.
        task<&operator_commands::operator_pubkey>("operator_pubkey", app),
        task<&operator_commands::operator_bootstrap>("operator_bootstrap", text("projectId"), text("token"), app, sup),
        task<&operator_commands::record_owner_enrollment>("record_owner_enrollment", text("projectId"), text("receipt"),
                                                          app),
        task<&operator_commands::operator_upgrade_to_hardware>("operator_upgrade_to_hardware", text("projectId"), app,
                                                               sup),
        // Project thumbnails.
        task<&capture_project_thumbnail>("capture_project_thumbnail", text("previewUrl"), app),
        // The updater.
        in_place<&updater::page::update_status>("update_status"),
        in_place<&updater::page::cancel_update_download>("cancel_update_download"),
        in_place<&updater::page::get_update_settings>("get_update_settings", app),
        in_place<&updater::page::set_auto_download_updates>("set_auto_download_updates", app, flag("enabled")),
        task<&updater::page::check_for_update>("check_for_update", app),
        task<&updater::page::download_update>("download_update", app),
        task<&updater::page::stage_update>("stage_update", app),
        task<&updater::page::install_update>("install_update", app),
    };
    return commands;
}

// The commands of the facilities the window shell carries besides its own modules, by their
// full names. The permission set decides which pages reach them: the updater's are granted
// like the program's own commands, the opener's to no page.
const std::vector<Command>& facility_table() {
    // These rows reuse bodies under other names: "updater.check" runs the same function as
    // "check_for_update". As find looks only in table(), invoke_handler answers false for the
    // names here.
    static const std::vector<Command> commands = {
        // The updater facility, over the program's own update pipeline.
        task<&updater::page::check_for_update>("updater.check", app),
        task<&updater::page::download_and_wait>("updater.download", app),
        task<&updater::page::install_update>("updater.install", app),
        task<&updater::page::download_and_install>("updater.download_and_install", app),
        // The facility that opens links, over open_external.
        task<&open_with>("opener.open", text("path"), optional_text("with")),
    };
    return commands;
}

const std::vector<std::string_view>& names() {
    static const std::vector<std::string_view> out = [] {
        std::vector<std::string_view> v;
        for (const Command& c : table()) v.push_back(c.name);
        return v;
    }();
    return out;
}

const Command* find(std::string_view name) {
    const auto& t = table();
    // An exact, case-sensitive match; if two rows had the same name, the first would win.
    auto it = std::find_if(t.begin(), t.end(), [&](const Command& c) { return c.name == name; });
    return it == t.end() ? nullptr : &*it;
}

}  // namespace

bool invoke_handler(const AppHandle& a, shell::Invocation& inv) {
    const Command* c = find(inv.command);
    // False leaves the reply untouched, so answering is still up to the caller. True means the
    // command was taken on, even if it was rejected.
    if (!c) return false;
    try {
        c->run(a, inv);
    } catch (const std::exception& e) {
        // Catches a throw from an in-place body or from starting a task. A throw inside a task's
        // body does not come this way, since run_task rejects it itself.
        inv.reply.reject(failed_text(c->name, e));
    }
    return true;
}

// The span views a static vector, so it stays valid for the rest of the program.
std::span<const std::string_view> command_names() { return names(); }

std::vector<std::pair<std::string, shell::ModuleCommand>> facility_commands() {
    std::vector<std::pair<std::string, shell::ModuleCommand>> out;
    // The in_place mark is not passed on; the rows of this table are all tasks.
    for (const Command& c : facility_table()) out.emplace_back(std::string(c.name), c.run);
    return out;
}

bool runs_in_place(std::string_view name) {
    const Command* c = find(name);
    // False for an unknown name as well as for a task, so it does not tell whether a command
    // exists.
    return c && c->in_place;
}

// ---------------------------------------------------------------------------------------
// Bodies

Answer restart_app(AppHandle a) {
    a.restart();
    // A null answer means success with no value to give, here and in the bodies below.
    return nullptr;
}

Answer set_unsaved_work(bool unsaved) {
    // Run in place, so the mark is set before the page gets its answer.
    quit::set_unsaved_work(unsaved);
    return nullptr;
}

Answer quit_hold(AppHandle a, bool show) {
    quit::quit_hold(a, show);
    return nullptr;
}

Answer quit_cancel() {
    quit::quit_cancel();
    return nullptr;
}

Answer quit_proceed(AppHandle a) {
    quit::quit_proceed(a);
    return nullptr;
}

bool is_openable_link(std::string_view url) {
    auto parts = net::parse_url(url);
    if (!parts) return false;
    // Decided before the host is looked at, because a mail link has none.
    if (parts->scheme == "mailto") return true;
    return (parts->scheme == "http" || parts->scheme == "https") && !parts->host.empty();
}

async::Task<Answer> open_external(std::string url) {
    // Stands before any process is started, and open_with passes through it too.
    if (!is_openable_link(url))
        co_return std::unexpected(std::string("only web (http, https) and mail (mailto) links can be opened"));
    // The link travels as one argument of an exec with no shell between, so an & or ? in it
    // reaches the opener unchanged.
    process::Command cmd{std::string(kOpener)};
    // The browser it starts is the user's: in a session of its own, our exit's signal to our
    // process group (or the next start's sweep after a crash) never reaches it.
    cmd.arg(url)
        .set_stdin(process::Stdio::null())
        .set_stdout(process::Stdio::null())
        .set_stderr(process::Stdio::null())
        .new_session();
    auto child = cmd.spawn();
    // An opener that is not installed ends here, since spawn reports a failed exec as its own
    // error.
    if (!child) co_return for_page(child.error().context(std::string(kOpener)));
    // An opener that is still running after the wait has handed the link on (a browser
    // started in the foreground); it is left to run and reaped in the background.
    auto ended = co_await async::with_timeout(child->wait(), kOpenerWait);
    // The result has three layers, opened in order: no value when the time ran out, then an error
    // of the wait itself, then the exit status. Running out of time counts as success, and as
    // kill_on_drop was not set, dropping the child here does not end it.
    if (!ended) co_return nullptr;
    if (!*ended) co_return for_page(ended->error().context(std::string(kOpener)));
    // Covers death by a signal as well as a nonzero code; the text ends like "failed (exit status:
    // 3)".
    if (!(*ended)->success()) co_return std::unexpected(fmt::format("{} failed ({})", kOpener, (*ended)->render()));
    co_return nullptr;
}

async::Task<Answer> open_with(std::string target, std::optional<std::string> program) {
    // Any given program is refused, even an empty text, before the link is looked at. Only an
    // absent or null `with` goes on.
    if (program) co_return std::unexpected(std::string("links open only with the default browser or mail program"));
    co_return co_await open_external(std::move(target));
}

}  // namespace orvik::commands
