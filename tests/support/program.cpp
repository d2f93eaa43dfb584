/*
 * Runs the desktop program as a real process on a private D-Bus session bus with a status-notifier
 * watcher, and lets a test drive and observe it from outside. The harness starts the bus, connects
 * the tray host to it and passes the bus address to the program through the environment. Processes
 * of a run are found in /proc by a random marker variable they inherit, so it does not matter who
 * their parent is. Waits poll against a deadline. Teardown runs in the opposite order: processes,
 * tray host, bus.
 */
#include "support/program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gio/gio.h>

#include "core/http.hpp"
#include "core/text.hpp"
#include "support/files.hpp"

extern char** environ;

namespace orvik::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Carries a random value per harness, by which processes() tells its own run from others on the
// machine. A child started with a cleared environment would not be found.
constexpr const char* kMarkerVar = "ORVIK_TEST_RUN_MARK";

// Spawns argv with `env` laid over our environment and the standard streams given (-1: ours).
Result<pid_t> spawn_with(const std::vector<std::string>& argv_in, const std::map<std::string, std::string>& env,
                         int out_fd, std::vector<int> keep_fds = {}) {
    // Inherited entries that env overrides are left out, so the name does not appear twice. With
    // PATH=/a and HOME=/x inherited and HOME=/t in env, the result is PATH=/a, HOME=/t.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        if (!env.contains(entry.substr(0, entry.find('=')))) env_strings.push_back(std::move(entry));
    }
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    // Pointers are taken once the strings are complete: a growing vector moves them, and short
    // strings keep their characters inside the object, so earlier pointers would dangle. Both
    // arrays must end with a null pointer.
    std::vector<char*> envp, argv;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv_in;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is at its end from the start, so the child cannot wait for the terminal of
    // the test run.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
        posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
    }
    for (int fd : keep_fds) posix_spawn_file_actions_adddup2(&actions, fd, fd);  // clears close-on-exec
    // The program under test gets default signal handling and an empty mask, like a launch
    // from a desktop.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Without these flags the two signal sets stored above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // The error number is the return value, not errno. A name without a slash, such as
    // dbus-daemon, is looked up in PATH.
    int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(Error::from_errno(rc).context(fmt::format("spawn {}", argv_in[0])));
    return pid;
}

// Reads until the stream ends, because files in /proc commonly report a size of 0. A process that
// is gone, or a file that may not be read, gives an empty string.
std::string read_proc_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Compares whole NUL-separated entries, so a longer value that begins with the marker does not
// match. If the last entry has no NUL, the rest of the text is taken and the loop ends.
bool has_marker(pid_t pid, const std::string& marker) {
    const std::string env = read_proc_file("/proc/" + std::to_string(pid) + "/environ");
    const std::string want = std::string(kMarkerVar) + "=" + marker;
    for (std::size_t at = 0; at < env.size();) {
        const auto end = env.find('\0', at);
        const std::string_view entry(env.data() + at, (end == std::string::npos ? env.size() : end) - at);
        if (entry == want) return true;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return false;
}

// Gives a snapshot: a process can end right after it is listed, so callers must cope with pids
// that no longer exist. Entries whose names are not all digits, such as meminfo, are no processes.
std::vector<pid_t> all_pids() {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
}

}  // namespace

// Gives nothing for a process that is gone, dead or a zombie, so a value means that it had not
// ended when its stat line was read.
std::optional<ProcInfo> proc_info(pid_t pid) {
    const fs::path dir = "/proc/" + std::to_string(pid);
    const std::string stat = read_proc_file(dir / "stat");
    const auto open = stat.find('(');
    // The name may itself contain parentheses and spaces, so the last closing one counts. In "42
    // (a) b) S 1 42" open is 3 and close is 8, the name is "a) b" and the fields begin at 10 with
    // S.
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
    ProcInfo p;
    p.pid = pid;
    p.comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string field; rest >> field;) f.push_back(field);
    // Fields after the name: state(3) ppid(4) pgrp(5) ... starttime(22), counted from 3.
    if (f.size() < 20) return std::nullopt;
    p.state = f[0].empty() ? '?' : f[0][0];
    p.ppid = static_cast<pid_t>(std::stol(f[1]));
    p.pgid = static_cast<pid_t>(std::stol(f[2]));
    // Field n of the line is f[n - 3], so field 22 is f[19]; the check for 20 fields above makes
    // that index valid.
    p.start_time = std::stoull(f[19]);
    if (p.state == 'Z' || p.state == 'X') return std::nullopt;
    std::string cmd = read_proc_file(dir / "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
    p.cmdline = std::move(cmd);
    return p;
}

// Splits at the first equals sign, so A=b=c gives A the value b=c; entries without one are
// dropped. On Linux this shows the environment the process was started with, and later setenv
// calls generally do not appear.
std::map<std::string, std::string> proc_environ(pid_t pid) {
    std::map<std::string, std::string> out;
    const std::string env = read_proc_file("/proc/" + std::to_string(pid) + "/environ");
    std::size_t at = 0;
    while (at < env.size()) {
        auto end = env.find('\0', at);
        if (end == std::string::npos) end = env.size();
        const std::string entry = env.substr(at, end - at);
        if (const auto eq = entry.find('='); eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
        at = end + 1;
    }
    return out;
}

std::string describe(const std::vector<ProcInfo>& procs) {
    std::string out;
    for (const auto& p : procs)
        out += fmt::format("\n  pid {} ppid {} pgid {} {} [{}]", p.pid, p.ppid, p.pgid, p.comm, p.cmdline);
    return out.empty() ? " none" : out;
}

// ---------------------------------------------------------------------------------------
// SessionBus

Result<std::unique_ptr<SessionBus>> SessionBus::start(const fs::path& dir) {
    fs::create_directories(dir);
    // No service directories: nothing is started on demand, so nothing outlives the bus.
    const fs::path config = dir / "session.conf";
    write_file(config,
               fmt::format("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir={}</listen>"
                           "<auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
                           dir.string()));
    // The daemon reports its address through this pipe. Both ends are close-on-exec, so other
    // children do not inherit them; keep_fds lifts that for the write end in the daemon.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno(errno);
    // With --nofork the spawned pid is the daemon itself, which the destructor relies on when it
    // signals that pid and waits for it.
    auto pid = spawn_with({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                           "--print-address=" + std::to_string(fds[1])},
                          {}, -1, {fds[1]});
    ::close(fds[1]);
    // Our copy of the write end is closed by now. If it stayed open, a daemon that died early
    // would give no end of file, and the loop below would run to its deadline.
    if (!pid) {
        ::close(fds[0]);
        return fail(std::move(pid.error()));
    }
    std::unique_ptr<SessionBus> bus(new SessionBus);
    bus->pid_ = *pid;
    std::string line;
    const auto deadline = Clock::now() + kStepLimit;
    // The address may arrive in pieces, so they are joined until a newline appears. The 500 ms
    // poll lets the deadline be checked; end of file or a read error ends the loop early, and the
    // missing newline then becomes the error.
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 500) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (line.find('\n') == std::string::npos) return fail("dbus-daemon did not report its address");
    bus->address_ = line.substr(0, line.find('\n'));
    return bus;
}

// Waiting after SIGTERM collects the exit status, so the daemon does not stay behind as a zombie.
SessionBus::~SessionBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

// ---------------------------------------------------------------------------------------
// TrayHost

namespace {

// GDBus checks incoming calls against this description before it calls the handlers, so they need
// not deal with unknown members or wrong argument types.
constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

struct TrayItem {
    std::string bus_name;
    std::string path;
};

// Drops the underscore that marks a shortcut key and turns a doubled one into a plain one, so
// labels compare as the user sees them: "_Quit" gives "Quit" and "a__b" gives "a_b".
std::string without_mnemonic(const char* label) {
    std::string out;
    for (const char* c = label; *c; ++c) {
        if (*c == '_' && c[1] == '_') {
            out += '_';
            ++c;
        } else if (*c != '_') {
            out += *c;
        }
    }
    return out;
}

// Collects (id, label) of the menu items in a dbusmenu layout, depth first.
void collect_items(GVariant* layout, std::vector<std::pair<gint32, std::string>>& out) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    // The @ formats hand over references to props and children, released at the end. The &s
    // strings below are borrowed from props, so a label must be copied before props goes.
    g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
    const char* label = nullptr;
    const char* type = nullptr;
    g_variant_lookup(props, "type", "&s", &type);
    // An item without a type counts as a normal one. Separators and items without a label are not
    // collected, but the children of both are still visited.
    if (g_variant_lookup(props, "label", "&s", &label) && (type == nullptr || std::strcmp(type, "separator") != 0))
        out.emplace_back(id, without_mnemonic(label));
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    while (g_variant_iter_next(&iter, "v", &child)) {
        collect_items(child, out);
        g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
}

}  // namespace

// State shared by the test's thread and the thread that runs the main loop. The mutex guards items
// and the two name flags; the GLib handles are set before that thread starts and released after it
// is joined.
struct TrayHost::Impl {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint registration = 0;
    guint owner = 0;
    std::thread thread;
    std::mutex mutex;
    std::vector<TrayItem> items;
    bool name_owned = false;
    bool name_lost = false;

    static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<Impl*>(self_ptr);
        if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            TrayItem item;
            // A registration is either an object path on the sender's connection or a bus name
            // with the default path. Sender :1.7 with "/org/x" is stored as :1.7 and /org/x;
            // "org.example.Icon" is stored with /StatusNotifierItem.
            if (service[0] == '/') {
                item = {sender, service};
            } else {
                item = {service, "/StatusNotifierItem"};
            }
            {
                std::lock_guard lock(self->mutex);
                self->items.push_back(item);
            }
            g_dbus_connection_emit_signal(self->connection, nullptr, "/StatusNotifierWatcher",
                                          "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                          g_variant_new("(s)", (item.bus_name + item.path).c_str()), nullptr);
        }
        // Reached for both methods: a registering host needs no record, since the host property is
        // TRUE anyway. The null value sends the empty reply that the caller waits for.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer self_ptr) {
        auto* self = static_cast<Impl*>(self_ptr);
        // A program may not show its icon at all when the watcher says that no host is there to
        // display it.
        if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        // The property left is the list of items. Each is written as bus name and path run
        // together, for example ":1.7/org/x", the same text the registration signal carries.
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        std::lock_guard lock(self->mutex);
        for (const auto& item : self->items) g_variant_builder_add(&b, "s", (item.bus_name + item.path).c_str());
        return g_variant_builder_end(&b);
    }
};

// Connects, exports the watcher object and claims its name, then starts the loop thread and waits
// for the name. Failing returns leave the cleanup to the destructor, which copes with a partly
// filled Impl.
Result<std::unique_ptr<TrayHost>> TrayHost::start(const std::string& bus_address) {
    std::unique_ptr<TrayHost> host(new TrayHost);
    host->impl_ = std::make_unique<Impl>();
    Impl* impl = host->impl_.get();
    impl->context = g_main_context_new();
    impl->loop = g_main_loop_new(impl->context, FALSE);
    GError* error = nullptr;
    // A connection of its own to the given address; the shared session connection would follow
    // this process's environment, perhaps to another bus. The message-bus flag makes GDBus say
    // Hello, which gets it a unique name.
    impl->connection = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!impl->connection) {
        std::string msg = error->message;
        g_error_free(error);
        return fail("connect to the session bus: {}", msg);
    }
    impl->node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // Registration and name ownership belong to the host's own main context.
    g_main_context_push_thread_default(impl->context);
    static const GDBusInterfaceVTable vtable = {&Impl::on_method, &Impl::on_property, nullptr, {}};
    impl->registration = g_dbus_connection_register_object(impl->connection, "/StatusNotifierWatcher",
                                                           impl->node->interfaces[0], &vtable, impl, nullptr, &error);
    // The two callbacks are dispatched in the host's context, so they do not run before the thread
    // below iterates it. A name that someone else holds is reported through the second one.
    impl->owner = g_bus_own_name_on_connection(
        impl->connection, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer p) {
            auto* self = static_cast<Impl*>(p);
            std::lock_guard lock(self->mutex);
            self->name_owned = true;
        },
        [](GDBusConnection*, const gchar*, gpointer p) {
            auto* self = static_cast<Impl*>(p);
            std::lock_guard lock(self->mutex);
            self->name_lost = true;
        },
        impl, nullptr);
    g_main_context_pop_thread_default(impl->context);
    if (impl->registration == 0) {
        std::string msg = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return fail("register the status-notifier watcher: {}", msg);
    }
    impl->thread = std::thread([impl] {
        g_main_context_push_thread_default(impl->context);
        g_main_loop_run(impl->loop);
        g_main_context_pop_thread_default(impl->context);
    });
    const auto deadline = Clock::now() + kStepLimit;
    // The lock covers just the look at the flags, not the sleep; otherwise the callbacks would be
    // kept from setting them.
    for (;;) {
        {
            std::lock_guard lock(impl->mutex);
            if (impl->name_owned) break;
            if (impl->name_lost) return fail("the status-notifier watcher name is taken");
        }
        if (Clock::now() >= deadline) return fail("the status-notifier watcher name was not granted");
        std::this_thread::sleep_for(10ms);
    }
    return host;
}

// The loop is stopped and joined first, so that no handler uses Impl while it is taken apart. The
// name and the object are then given up while the connection is still open.
TrayHost::~TrayHost() {
    if (!impl_) return;
    if (impl_->thread.joinable()) {
        g_main_loop_quit(impl_->loop);
        impl_->thread.join();
    }
    if (impl_->owner) g_bus_unown_name(impl_->owner);
    if (impl_->registration) g_dbus_connection_unregister_object(impl_->connection, impl_->registration);
    if (impl_->connection) {
        g_dbus_connection_close_sync(impl_->connection, nullptr, nullptr);
        g_object_unref(impl_->connection);
    }
    if (impl_->node) g_dbus_node_info_unref(impl_->node);
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

namespace {

// A synchronous call; the reply, or an error with D-Bus's text.
Result<GVariant*> bus_call(GDBusConnection* c, const std::string& dest, const std::string& path, const char* iface,
                           const char* method, GVariant* params, const char* reply_type) {
    GError* error = nullptr;
    // The caller owns the reply and must unref it. The floating params are taken over by the call,
    // even if it fails. A null reply_type accepts any reply; otherwise one of another type becomes
    // an error. The call gives up after 60000 ms.
    GVariant* reply = g_dbus_connection_call_sync(c, dest.c_str(), path.c_str(), iface, method, params,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
    if (!reply) {
        std::string msg = error->message;
        g_error_free(error);
        return fail("{}.{} on {}: {}", iface, method, dest, msg);
    }
    return reply;
}

// The menu of `owner`'s icon: its bus name, menu object path and (id, label) items.
struct TrayMenu {
    std::string bus_name;
    std::string path;
    std::vector<std::pair<gint32, std::string>> items;
};

// A registration carries no pid, so the bus is asked which process stands behind each name. The
// matching icon's Menu property then gives the object path from which the layout is fetched.
Result<TrayMenu> menu_of(TrayHost::Impl& impl, pid_t owner) {
    std::vector<TrayItem> items;
    {
        // Copied so that the lock is not held during the D-Bus calls below, while the loop thread
        // may need it to record a registration.
        std::lock_guard lock(impl.mutex);
        items = impl.items;
    }
    // The newest registration of that process wins.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        auto pid_reply =
            bus_call(impl.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "GetConnectionUnixProcessID", g_variant_new("(s)", it->bus_name.c_str()), "(u)");
        // A name that has left the bus gives an error here; the search goes on with the next older
        // registration.
        if (!pid_reply) continue;
        guint32 pid = 0;
        g_variant_get(*pid_reply, "(u)", &pid);
        g_variant_unref(*pid_reply);
        if (static_cast<pid_t>(pid) != owner) continue;
        auto menu_reply = bus_call(impl.connection, it->bus_name, it->path, "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
        if (!menu_reply) return fail(std::move(menu_reply.error()));
        GVariant* inner = nullptr;
        g_variant_get(*menu_reply, "(v)", &inner);
        TrayMenu menu{it->bus_name, g_variant_get_string(inner, nullptr), {}};
        g_variant_unref(inner);
        g_variant_unref(*menu_reply);
        const char* none[] = {nullptr};
        // Parent 0 is the root of the menu, depth -1 asks for the whole tree, and the empty list
        // of names asks for all properties.
        auto layout = bus_call(impl.connection, menu.bus_name, menu.path, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii^as)", 0, -1, none), "(u(ia{sv}av))");
        if (!layout) return fail(std::move(layout.error()));
        guint32 revision = 0;
        GVariant* root = nullptr;
        g_variant_get(*layout, "(u@(ia{sv}av))", &revision, &root);
        collect_items(root, menu.items);
        g_variant_unref(root);
        g_variant_unref(*layout);
        return menu;
    }
    return fail("process {} has no tray icon", owner);
}

// Tries at least once, even with a limit of 0, then every 100 ms, since an icon may be registered
// before its menu is filled. At the deadline the last error is returned, or one about the empty
// menu if the icon was found.
Result<TrayMenu> wait_menu(TrayHost::Impl& impl, pid_t owner, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        auto menu = menu_of(impl, owner);
        if (menu && !menu->items.empty()) return menu;
        if (Clock::now() >= deadline) {
            if (!menu) return menu;
            return fail("the tray icon of process {} has an empty menu", owner);
        }
        std::this_thread::sleep_for(100ms);
    }
}

}  // namespace

Result<std::vector<std::string>> TrayHost::menu_labels(pid_t owner, std::chrono::milliseconds limit) {
    auto menu = wait_menu(*impl_, owner, limit);
    if (!menu) return fail(std::move(menu.error()));
    std::vector<std::string> labels;
    for (const auto& [id, label] : menu->items) labels.push_back(label);
    return labels;
}

// The label is compared without its shortcut mark, so "Quit" finds "_Quit"; of equal labels the
// first is clicked. Success means that the program answered the event, not that it has finished
// acting on it.
Status TrayHost::click(pid_t owner, std::string_view label, std::chrono::milliseconds limit) {
    auto menu = wait_menu(*impl_, owner, limit);
    if (!menu) return fail(std::move(menu.error()));
    for (const auto& [id, text] : menu->items) {
        if (text != label) continue;
        // As a tray shows the menu and the user picks an item.
        if (auto shown = bus_call(impl_->connection, menu->bus_name, menu->path, "com.canonical.dbusmenu",
                                  "AboutToShow", g_variant_new("(i)", 0), nullptr))
            g_variant_unref(*shown);
        auto reply = bus_call(
            impl_->connection, menu->bus_name, menu->path, "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), static_cast<guint32>(::time(nullptr))),
            nullptr);
        if (!reply) return fail(std::move(reply.error()));
        g_variant_unref(*reply);
        return {};
    }
    return fail("the tray menu has no item \"{}\"", label);
}

// ---------------------------------------------------------------------------------------
// ProgramHarness

Result<std::unique_ptr<ProgramHarness>> ProgramHarness::create(std::map<std::string, std::string> env) {
    // Orphans of the program (a killed instance's children, a relaunched instance) become
    // our children, so that we can reap them and they never outlive the test unseen.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::unique_ptr<ProgramHarness> h(new ProgramHarness);
    const fs::path root = h->tmp_.path();
    for (const char* d : {"home", "data", "cache", "config", "run"}) fs::create_directories(root / d);
    ::chmod((root / "run").c_str(), 0700);
    h->marker_ = text::random_hex(16);
    h->drive_secret_ = text::random_hex(16);
    h->log_path_ = root / "program.log";
    h->pid_file_ = root / "orvik-desktop.pid";
    // The bus comes first because both the tray host and the environment below need its address.
    // If a step fails, destroying h stops what was already started.
    auto bus = SessionBus::start(root / "bus");
    if (!bus) return fail(std::move(bus.error()).context("start a session bus"));
    h->bus_ = std::move(*bus);
    auto tray = TrayHost::start(h->bus_->address());
    if (!tray) return fail(std::move(tray.error()).context("start the tray host"));
    h->tray_ = std::move(*tray);
    h->env_ = {
        {"HOME", (root / "home").string()},
        {"XDG_DATA_HOME", (root / "data").string()},
        {"XDG_CACHE_HOME", (root / "cache").string()},
        {"XDG_CONFIG_HOME", (root / "config").string()},
        {"XDG_RUNTIME_DIR", (root / "run").string()},
        {"DBUS_SESSION_BUS_ADDRESS", h->bus_->address()},
        {"GDK_BACKEND", "x11"},
        {"NO_AT_BRIDGE", "1"},
        {"ORVIK_PID_FILE", h->pid_file_.string()},
        {"ORVIK_STANDIN_QORLAN_DRIVE", h->drive_secret_},
        {kMarkerVar, h->marker_},
    };
    // Applied last, so the caller can replace a default as well as add a name. Replacing the
    // marker would hide the program from processes(), and replacing the drive secret would leave
    // page() sending a different one.
    for (auto& [k, v] : env) h->env_[k] = std::move(v);
    return h;
}

ProgramHarness::~ProgramHarness() {
    // A failed step reads as a reason: the program's own account of the run, last part first
    // cut to what a CI log keeps.
    if (::testing::Test::HasFailure()) {
        const std::string text = log_text();
        // A log of 70000 bytes is printed from offset 4464, which leaves the last 65536; a shorter
        // one is printed whole.
        constexpr std::size_t kTail = 64 * 1024;
        std::fprintf(stderr, "---- the program's log (%s)%s ----\n%s\n---- end of the program's log ----\n",
                     log_path_.c_str(), text.size() > kTail ? ", its last 64 KiB" : "",
                     text.substr(text.size() > kTail ? text.size() - kTail : 0).c_str());
    }
    // The processes go while their bus still exists, and the tray host closes its connection
    // before the bus is stopped.
    kill_all();
    tray_.reset();
    bus_.reset();
}

// The old host is dropped before the new one starts, because both claim the same bus name. If the
// start fails, tray_ stays empty.
Status ProgramHarness::start_tray() {
    tray_.reset();
    auto tray = TrayHost::start(bus_->address());
    if (!tray) return fail(std::move(tray.error()).context("start the tray host"));
    tray_ = std::move(*tray);
    return {};
}

fs::path ProgramHarness::data_dir() const { return tmp_.path() / "data" / "qel.orvik.desktop"; }

Status ProgramHarness::launch(const fs::path& executable) {
    // Opened for appending, so the output of a later instance follows that of the earlier one. A
    // log_size() taken before the launch can serve as the from of wait_log() to skip the old
    // lines.
    const int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return fail_errno(errno);
    const fs::path exe = executable.empty() ? test_program() : executable;
    auto pid = spawn_with({exe.string()}, env_, fd);
    ::close(fd);
    if (!pid) return fail(std::move(pid.error()));
    // A program that has already ended is a zombie, for which proc_info gives nothing. program_
    // then keeps its earlier value.
    auto info = proc_info(*pid);
    if (!info) return fail("the program ended at once");
    program_ = *info;
    return {};
}

// waitpid gives a status just once, and processes() may have collected it before wait_exit asks,
// so it is remembered here. Nothing is returned for a child that still runs when block is false,
// or for a pid that is not our child.
std::optional<int> ProgramHarness::reap(pid_t pid, bool block) {
    if (auto it = reaped_.find(pid); it != reaped_.end()) return it->second;
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (r == pid) {
        reaped_[pid] = status;
        return status;
    }
    return std::nullopt;
}

std::optional<int> ProgramHarness::wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (auto status = reap(program_.pid, false)) return status;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

void ProgramHarness::kill_program() {
    ::kill(program_.pid, SIGKILL);
    // Blocks until the killed program has been reaped. Its own children are not touched and may
    // still run.
    reap(program_.pid, true);
}

// Finds an instance the harness did not spawn itself, such as one left by a restart: the marker it
// inherited puts it into processes(). From then on program_ names the successor, so wait_exit and
// kill_program act on it.
Status ProgramHarness::adopt_successor(const ProcInfo& previous, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        for (const auto& p : processes()) {
            if (p.same_process(previous) || p.comm != "orvik-desktop") continue;
            if (p.cmdline.find("orvik-desktop") == std::string::npos) continue;
            program_ = p;
            return {};
        }
        if (Clock::now() >= deadline) return fail("no new instance of the program appeared");
        std::this_thread::sleep_for(50ms);
    }
}

std::string ProgramHarness::log_text() const { return read_file(log_path_); }

std::size_t ProgramHarness::log_size() const {
    std::error_code ec;
    const auto n = fs::file_size(log_path_, ec);
    return ec ? 0 : static_cast<std::size_t>(n);
}

// All needles must occur in the same line, in any order, and the first such line is returned. Each
// round searches again from the same offset.
std::optional<std::string> ProgramHarness::wait_log(const std::vector<std::string>& needles, std::size_t from,
                                                    std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const std::string text = log_text();
        // An offset past the end is cut to the size. In "a ready 80\nb rea" the first line ends at
        // 10 and is compared; the second starts at 11 and, having no newline yet, is left for the
        // next round.
        std::size_t at = std::min(from, text.size());
        while (at < text.size()) {
            const auto end = text.find('\n', at);
            if (end == std::string::npos) break;  // a line still being written
            const std::string_view line(text.data() + at, end - at);
            if (std::all_of(needles.begin(), needles.end(),
                            [&](const std::string& n) { return line.find(n) != std::string_view::npos; }))
                return std::string(line);
            at = end + 1;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(50ms);
    }
}

// Lists the live processes of the run and, as a side effect, reaps those that ended; wait_gone
// calls it for that effect alone. Pids seen alive are kept in seen_ so that a later call can reap
// them.
std::vector<ProcInfo> ProgramHarness::processes() {
    std::vector<ProcInfo> out;
    const pid_t self = ::getpid();
    for (pid_t pid : all_pids()) {
        if (pid == self || !has_marker(pid, marker_)) continue;
        if (auto info = proc_info(pid)) {
            seen_.insert(pid);
            out.push_back(std::move(*info));
        }
    }
    // Our own children that have ended, whether or not they were seen alive: a killed
    // instance's orphans (PostgreSQL's postmaster, say) become ours as the subreaper, and a
    // zombie still answers kill(pid, 0), so it would look alive to the next instance.
    for (pid_t pid : all_pids()) {
        const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        // In "7 (sh) Z 5" close is 5, the state letter stands at 7, and the text from 8 on begins
        // with the parent's pid, 5.
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z') continue;
        std::istringstream rest(stat.substr(close + 3));
        pid_t ppid = -1;
        if (rest >> ppid && ppid == self) reap(pid, false);
    }
    // Processes of the run that ended and reached us as orphans (a zombie's environment can
    // no longer be read): reap them. Waiting for a pid that is not our child does nothing.
    for (auto it = seen_.begin(); it != seen_.end();) {
        if (std::any_of(out.begin(), out.end(), [&](const ProcInfo& p) { return p.pid == *it; })) {
            ++it;
            continue;
        }
        reap(*it, false);
        it = seen_.erase(it);
    }
    return out;
}

// Looks at direct children of the program; a grandchild with a fitting command line is passed
// over. Giving the earlier child in not_these lets a test wait for its replacement.
Result<ProcInfo> ProgramHarness::wait_child(std::string_view needle, std::chrono::milliseconds limit,
                                            const std::vector<ProcInfo>& not_these) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        for (const auto& p : processes()) {
            if (p.ppid != program_.pid || p.cmdline.find(needle) == std::string::npos) continue;
            if (std::any_of(not_these.begin(), not_these.end(), [&](const ProcInfo& o) { return o.same_process(p); }))
                continue;
            return p;
        }
        if (Clock::now() >= deadline) return fail("no child \"{}\" of the program appeared", needle);
        std::this_thread::sleep_for(50ms);
    }
}

// Returns those of procs that are still alive at the deadline; an empty result means that all have
// ended.
std::vector<ProcInfo> ProgramHarness::wait_gone(const std::vector<ProcInfo>& procs, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        std::vector<ProcInfo> alive;
        processes();  // reaps what ended
        for (const auto& p : procs) {
            // The pid alone would not do, since the system may have given it to a new process in
            // the meantime.
            auto info = proc_info(p.pid);
            if (info && info->same_process(p)) alive.push_back(p);
        }
        if (alive.empty() || Clock::now() >= deadline) return alive;
        std::this_thread::sleep_for(50ms);
    }
}

// At the deadline the remaining processes are killed, but the list from before the kill is
// returned, so the test can name what was left over.
std::vector<ProcInfo> ProgramHarness::survivors(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        reap(program_.pid, false);
        auto left = processes();
        if (left.empty()) return left;
        if (Clock::now() >= deadline) {
            kill_all();
            return left;
        }
        std::this_thread::sleep_for(100ms);
    }
}

void ProgramHarness::kill_all() {
    // Repeated because a process can start another between the scan and the signal. The 200 rounds
    // of 50 ms limit the sleeping to 10 seconds.
    for (int round = 0; round < 200; ++round) {
        auto left = processes();
        if (left.empty()) break;
        for (const auto& p : left) ::kill(p.pid, SIGKILL);
        std::this_thread::sleep_for(50ms);
    }
    processes();
    reap(program_.pid, false);
}

// Reads the port, the control-server address and the token from the server process's own
// environment. A missing variable comes out of the map as an empty string, which the check below
// turns into an error.
Result<ProgramHarness::Qorlan> ProgramHarness::qorlan(std::chrono::milliseconds limit) {
    auto proc = wait_child("qorlan-entry.cjs", limit);
    if (!proc) return fail(std::move(proc.error()));
    auto env = proc_environ(proc->pid);
    Qorlan q;
    q.proc = *proc;
    q.url = "http://127.0.0.1:" + env["PORT"];
    q.supervisor_url = env["ORVIK_SUPERVISOR_URL"];
    q.supervisor_token = env["ORVIK_SUPERVISOR_TOKEN"];
    if (env["PORT"].empty() || q.supervisor_url.empty() || q.supervisor_token.empty())
        return fail("the Qorlan server has no port, control-server address or token");
    return q;
}

// The limit covers the HTTP request; the search for the server before it has a limit of its own. A
// failed request, a status other than 200, unreadable JSON and an "err" in the answer all come
// back as errors.
Result<json::Value> ProgramHarness::page(const std::string& script, std::chrono::milliseconds limit) {
    auto q = qorlan();
    if (!q) return fail(std::move(q.error()));
    http::Request req(q->url + "/__drive/run", "POST");
    req.headers.push_back({"Authorization", "Bearer " + drive_secret_});
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = json::Value{{"script", script}}.dump();
    req.total_timeout = limit;
    auto res = async::block_on(rt_, http::Client::shared().send(std::move(req)));
    if (!res) return fail(std::move(res.error()).context("drive the page"));
    if (res->status != 200) return fail("drive the page: status {}: {}", res->status, res->body);
    auto answer = json::parse(res->body);
    if (!answer) return fail(std::move(answer.error()).context("drive the page"));
    if (answer->contains("err")) return fail("{}", (*answer)["err"].get<std::string>());
    return (*answer)["ok"];
}

// Unlike in page(), a status other than 200 is no error here: it is returned for the test to
// judge. The server is looked up on each call, so after a restart the new address and token are
// used.
Result<ProgramHarness::Answer> ProgramHarness::control(std::string method, const std::string& path, std::string body,
                                                       std::chrono::milliseconds limit) {
    auto q = qorlan();
    if (!q) return fail(std::move(q.error()));
    http::Request req(q->supervisor_url + path, std::move(method));
    req.headers.push_back({"Authorization", "Bearer " + q->supervisor_token});
    if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(body);
    req.total_timeout = limit;
    auto res = async::block_on(rt_, http::Client::shared().send(std::move(req)));
    if (!res) return fail(std::move(res.error()).context("control server " + path));
    return Answer{res->status, std::move(res->body)};
}

}  // namespace orvik::testing
