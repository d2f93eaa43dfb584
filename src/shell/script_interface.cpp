/*
 * Holds the JavaScript that gives a page its command interface, and the C++ half of the same
 * message format. A page's call is posted as an object with key, cmd and args, which
 * parse_posted_invocation reads. The answer goes back as JSON text from answer_ok or answer_err,
 * which the script turns into a resolved or rejected promise. Events take another way:
 * event_dispatch_script builds a call to the page's hidden __dispatch, which runs the callbacks
 * stored there by listen.
 */
#include "shell/script_interface.hpp"

namespace orvik::shell {

namespace {

// 1. The core interface. The key and the handler's postMessage are captured before any
// script of the page runs, so the page cannot read the key back from a global.
constexpr std::string_view kCoreScript = R"JS((function () {
  "use strict";
  if (window.__ORVIK__) return;
  var messageHandlers = window.webkit && window.webkit.messageHandlers;
  var handler = messageHandlers && messageHandlers.orvik_ipc;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var stringify = JSON.stringify;
  var KEY = "__ORVIK_INVOKE_KEY__";

  function invoke(cmd, args) {
    var message = { key: KEY, cmd: String(cmd), args: args === undefined || args === null ? {} : args };
    // Arguments JSON cannot carry are refused here: on the way a BigInt would be dropped
    // and a cycle never answered.
    try { stringify(message.args); } catch (e) {
      return Promise.reject("invalid arguments for command " + message.cmd + ": " + String(e));
    }
    var sent;
    try { sent = post(message); } catch (e) { return Promise.reject(String(e)); }
    return Promise.resolve(sent).then(function (text) {
      if (typeof text !== "string") throw "Command " + String(cmd) + " was not answered";
      var answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, "err")) throw answer.err;
      return answer.ok;
    });
  }

  var listeners = Object.create(null);
  var nextHandlerId = 1;

  function listen(event, callback) {
    var id = nextHandlerId++;
    var forEvent = listeners[event] || (listeners[event] = Object.create(null));
    forEvent[id] = callback;
    return invoke("event.listen", { event: event, handler: id }).then(function () {
      return function unlisten() {
        delete forEvent[id];
        return invoke("event.unlisten", { event: event, handler: id });
      };
    }, function (err) { delete forEvent[id]; throw err; });
  }

  function emit(event, payload) {
    return invoke("event.emit", { event: event, payload: payload === undefined ? null : payload });
  }

  function dispatch(event, payload) {
    var forEvent = listeners[event];
    if (!forEvent) return;
    Object.keys(forEvent).forEach(function (id) {
      try { forEvent[id]({ event: event, id: Number(id), payload: payload }); }
      catch (e) { console.error(e); }
    });
  }

  function command(name) { return function (args) { return invoke(name, args); }; }

  var api = {
    invoke: invoke,
    listen: listen,
    emit: emit,
    event: { listen: listen, emit: emit },
    app: { getName: command("app.name"), getVersion: command("app.version") },
    window: {
      startDragging: command("window.start_dragging"),
      toggleMaximize: command("window.toggle_maximize"),
      isMaximized: command("window.is_maximized")
    }
  };
  Object.defineProperty(api, "__dispatch", { value: dispatch });
  Object.defineProperty(window, "__ORVIK__", { value: api, writable: false, configurable: false, enumerable: false });
})();
)JS";

// 2. The process facility.
constexpr std::string_view kProcessScript = R"JS((function () {
  var o = window.__ORVIK__;
  if (!o || o.process) return;
  o.process = {
    exit: function (code) { return o.invoke("process.exit", { code: code === undefined ? 0 : code }); },
    relaunch: function () { return o.invoke("process.restart", {}); }
  };
})();
)JS";

// 3. The facility that starts programs and opens paths and addresses.
constexpr std::string_view kOpenerScript = R"JS((function () {
  var o = window.__ORVIK__;
  if (!o || o.opener) return;
  o.opener = {
    open: function (target, openWith) { return o.invoke("opener.open", { path: target, with: openWith === undefined ? null : openWith }); }
  };
})();
)JS";

// 4. The updater facility.
constexpr std::string_view kUpdaterScript = R"JS((function () {
  var o = window.__ORVIK__;
  if (!o || o.updater) return;
  o.updater = {
    check: function () { return o.invoke("updater.check", {}); },
    download: function () { return o.invoke("updater.download", {}); },
    install: function () { return o.invoke("updater.install", {}); },
    downloadAndInstall: function () { return o.invoke("updater.download_and_install", {}); }
  };
})();
)JS";

}  // namespace

std::vector<std::string> interface_scripts() {
    // The core script must run first: the others add to window.__ORVIK__ and return at once when
    // it is missing. It still carries the key placeholder, which with_invoke_key fills in.
    return {std::string(kCoreScript), std::string(kProcessScript), std::string(kOpenerScript),
            std::string(kUpdaterScript)};
}

std::string with_invoke_key(std::string_view script, std::string_view key) {
    std::string out(script);
    // Each search resumes behind the key just inserted, so the key's own text is never scanned and
    // the loop ends. With a match at 10 and a key of 64 characters, the next search starts at 74.
    for (std::size_t at = out.find(kInvokeKeyPlaceholder); at != std::string::npos;
         at = out.find(kInvokeKeyPlaceholder, at + key.size()))
        out.replace(at, kInvokeKeyPlaceholder.size(), key);
    return out;
}

std::optional<PostedInvocation> parse_posted_invocation(std::string_view json_text) {
    // Parsing with exceptions off turns malformed text into a discarded value, which the next line
    // refuses along with anything that is not an object.
    json::Value v = json::Value::parse(json_text, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    auto key = v.find("key");
    auto cmd = v.find("cmd");
    // Checks only that both are strings. Whether the key is the run's key is left to the caller.
    if (key == v.end() || !key->is_string() || cmd == v.end() || !cmd->is_string()) return std::nullopt;
    PostedInvocation inv;
    inv.key = key->get<std::string>();
    inv.command = cmd->get<std::string>();
    auto args = v.find("args");
    // Missing and null arguments both become an empty object, so {"key":"k","cmd":"app.name"} is
    // accepted. Other kinds, such as an array, pass through unchanged, and each command has to
    // check for what it needs.
    inv.args = (args == v.end() || args->is_null()) ? json::Value::object() : std::move(*args);
    return inv;
}

std::string answer_ok(const json::Value& value) {
    json::Value env = json::Value::object();
    // A null result gives {"ok":null}, and the page's promise resolves with null. The script looks
    // for "err" first, so an answer must carry just one of the two.
    env["ok"] = value;
    // Compact output with non-ASCII text kept. The replace handler puts U+FFFD in place of invalid
    // UTF-8, where the default would throw and leave the call without this answer.
    return env.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

std::string answer_err(std::string_view message) {
    json::Value env = json::Value::object();
    // The script throws this value as it is, so the page catches a plain string and not an Error
    // object.
    env["err"] = std::string(message);
    return env.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

std::string event_dispatch_script(std::string_view event, const json::Value& payload) {
    // ASCII-only JSON is a valid script expression.
    json::Value name = std::string(event);
    // For event "tick" and payload {"n":1} the script is window.__ORVIK__ &&
    // window.__ORVIK__.__dispatch("tick", {"n":1}); and the guard in front makes it do nothing in
    // a page without the interface.
    return "window.__ORVIK__ && window.__ORVIK__.__dispatch(" +
           name.dump(-1, ' ', true, json::Value::error_handler_t::replace) + ", " +
           payload.dump(-1, ' ', true, json::Value::error_handler_t::replace) + ");";
}

}  // namespace orvik::shell
