/*
 * Drives a browser over the DevTools protocol, with a new connection for each operation. An
 * operation checks its input, takes the current settings under the mutex and hands a lambda to
 * withSession, which sets the time limit, connects, attaches to a page if needed and runs the
 * lambda. Connect has to come first, as without settings an operation fails at once. Close or
 * another Connect cancels the context shared by running operations and so ends them. The page
 * itself stays open, so what one operation loads or types is there for the next.
 */
#include "browser/browser.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "browser/cdp.h"
#include "core/base64.h"
#include "browser/internal/confinement.h"
#include "core/config.h"
#include "core/console.h"
#include "core/env.h"
#include "core/files.h"
#include "core/text.h"
#include "core/url.h"

namespace vexa::browser {

using namespace std::chrono_literals;
using core::Context;
using core::OJson;
using core::Result;

// Held by shared pointer: a running operation keeps its settings alive even after the Browser has
// dropped or replaced them. A second Connect also cancels the life of the settings it replaces.
struct Browser::Settings {
  std::string cdp_url;
  std::shared_ptr<core::HttpClient> http;
  Context life;  // cancelled by Close: ends every session opened under these settings
};

namespace {

// One DevTools session attached to the browser's first page target. It lives for one
// operation; dropping it closes the connection and leaves the page open.
struct Session {
  // The operation's own context, already carrying its time limit, so calls and waits made through
  // the session share one deadline.
  Context ctx;
  std::unique_ptr<CdpConnection> conn;
  // Names the attached page in each call. It is empty for a connection opened without a page,
  // where browserCall is the one to use.
  std::string id;

  Result<OJson> call(std::string_view method, const OJson& params = nullptr) {
    return conn->Call(ctx, method, params, id);
  }
  // Leaves the session id out, so the command goes to the browser and not to the page. The Target
  // methods are called this way.
  Result<OJson> browserCall(std::string_view method, const OJson& params = nullptr) {
    return conn->Call(ctx, method, params);
  }
};

// Points into the given object and is valid only while that object lives unchanged. A missing key
// and a value that is no object both give null, so lookups can be chained through a reply of
// unexpected shape. A key that holds JSON null gives a non-null pointer.
const OJson* member(const OJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing member, one of another type and an empty string all come out as "". Callers treat that
// as absent.
std::string stringMember(const OJson& object, std::string_view key) {
  const OJson* v = member(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// A connection to the browser itself, attached to no page: enough for the calls about targets,
// which so do not depend on a page that may be closing while they run.
Result<Session> openBrowserConnection(const Context& ctx, const Browser::Settings& s) {
  // Runs for each operation, not once per Connect: Settings keeps the configured address, not the
  // WebSocket one.
  auto ws_url = resolveWebSocketURL(ctx, *s.http, s.cdp_url);
  if (!ws_url) return std::unexpected(ws_url.error());
  auto conn = CdpConnection::Dial(ctx, *ws_url);
  if (!conn) return std::unexpected(conn.error());
  return Session{ctx, std::move(*conn), ""};
}

// Attaches to a page in three steps: switch on target discovery, wait for an event that describes
// a page, then attach to that target by its id.
Result<Session> openSession(const Context& ctx, const Browser::Settings& s) {
  auto opened = openBrowserConnection(ctx, s);
  if (!opened) return opened;
  Session& session = *opened;
  if (auto ok = session.browserCall("Target.setDiscoverTargets", {{"discover", true}}); !ok) {
    return std::unexpected(ok.error());
  }
  // The browser reports every existing target after discovery starts; the first page wins.
  std::string target_id;
  // With no page open, no event satisfies the loop, and it ends when NextEvent fails, at the
  // latest with the operation's time limit. A page reported without an id is passed over too.
  while (target_id.empty()) {
    auto ev = session.conn->NextEvent(ctx);
    if (!ev) return std::unexpected(ev.error());
    if (ev->method != "Target.targetCreated" && ev->method != "Target.targetInfoChanged") continue;
    const OJson* info = member(*ev->params, "targetInfo");
    // Workers, frames and other targets are announced by the same events, so the type has to be
    // checked.
    if (info != nullptr && stringMember(*info, "type") == "page") {
      target_id = stringMember(*info, "targetId");
    }
  }
  // Flat mode sends the page's traffic over this same connection, marked with a session id. That
  // is what lets one connection carry both call and browserCall.
  auto attached =
      session.browserCall("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}});
  if (!attached) return std::unexpected(attached.error());
  session.id = stringMember(*attached, "sessionId");
  // Without an id the later calls could not be addressed to the page, so opening fails here and
  // not at some later command.
  if (session.id.empty()) return core::fail("attach to target " + target_id + ": no session id");
  return opened;
}

// Joins the general text with the first line of the exception. The text "Uncaught" and a
// description "ReferenceError: x is not defined" followed by stack lines give "Uncaught
// ReferenceError: x is not defined".
core::Error exceptionError(const OJson& details) {
  std::string text = stringMember(details, "text");
  if (const OJson* ex = member(details, "exception")) {
    std::string description = stringMember(*ex, "description");
    if (description.empty()) {
      // A thrown string has a value but no description, so throw 'no' gives Uncaught "no", with
      // the quotes of its JSON encoding.
      if (const OJson* v = member(*ex, "value")) description = core::encode(*v);
    }
    // Cuts the stack trace off. Without a line feed, find gives npos and substr keeps the whole
    // text.
    description = description.substr(0, description.find('\n'));
    if (!description.empty()) text = text.empty() ? description : text + " " + description;
  }
  return core::Error(text.empty() ? "script exception" : text);
}

// Runtime.evaluate; a thrown exception is an error. Gives the result's RemoteObject.
Result<OJson> evaluate(Session& s, std::string_view expression, bool by_value,
                       OJson extra = OJson::object()) {
  // Set after the caller's extras, so those cannot override them. By value gives the result as
  // JSON; otherwise an object result comes back as a handle with an objectId, which waitVisible
  // needs for its later calls on the element.
  extra["expression"] = expression;
  extra["returnByValue"] = by_value;
  auto reply = s.call("Runtime.evaluate", extra);
  if (!reply) return std::unexpected(reply.error());
  // A script that throws still gets a successful protocol reply, so the exception has to be looked
  // for inside it.
  if (const OJson* details = member(*reply, "exceptionDetails")) {
    return std::unexpected(exceptionError(*details));
  }
  const OJson* result = member(*reply, "result");
  return result != nullptr ? *result : OJson::object();
}

// Runs a function with the remote object as its this. A function that returns nothing gives JSON
// null, which the callers' tests for true count as a no.
Result<OJson> callOn(Session& s, const std::string& object_id, std::string_view fn) {
  auto reply =
      s.call("Runtime.callFunctionOn",
             {{"objectId", object_id}, {"functionDeclaration", fn}, {"returnByValue", true}});
  if (!reply) return std::unexpected(reply.error());
  if (const OJson* details = member(*reply, "exceptionDetails")) {
    return std::unexpected(exceptionError(*details));
  }
  const OJson* result = member(*reply, "result");
  const OJson* value = result != nullptr ? member(*result, "value") : nullptr;
  return value != nullptr ? *value : OJson();
}

// A RemoteObject taken by value as text: strings as they are, null and undefined as "",
// everything else as compact JSON.
std::string remoteValueText(const OJson& remote) {
  if (stringMember(remote, "type") == "undefined") return "";
  // NaN, Infinity, -0 and big integers have no JSON form, so the browser sends them as text under
  // this key. It is looked at before value, which is absent for them.
  if (const OJson* u = member(remote, "unserializableValue"); u != nullptr && u->is_string()) {
    return u->get<std::string>();
  }
  const OJson* value = member(remote, "value");
  if (value == nullptr || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  return core::encode(*value);
}

// An element with display none, or inside one, has no client rectangles. Hidden visibility keeps
// the rectangles, so it needs the style check. An element that is transparent or scrolled out of
// view still counts as visible.
constexpr std::string_view kVisible = R"(function() {
  if (!this.isConnected || this.getClientRects().length === 0) return false;
  const style = window.getComputedStyle(this);
  return style.visibility !== 'hidden' && style.visibility !== 'collapse';
})";

// Polls until the first match of selector is visible and gives its remote object id.
Result<std::string> waitVisible(Session& s, std::string_view selector, core::Duration poll) {
  // The JSON encoding of the selector serves as a JavaScript string literal, so its quotes cannot
  // end the string early: a[href="x"] becomes "a[href=\"x\"]".
  const std::string expr = "document.querySelector(" + core::encodeString(selector) + ")";
  // Remembers over all polls whether a node was ever found, so that a timeout can tell a selector
  // without matches from an element that stayed hidden.
  bool matched = false;
  auto ended = [&]() -> core::Error {
    core::Error err = s.ctx.Err();
    // Only a timeout is explained in terms of the selector. A cancellation is passed on as it is.
    if (err.kind() != core::ErrorKind::Timeout) return err;
    if (!matched) {
      return core::Error("selector " + core::quote(selector) + " did not return any nodes",
                         core::ErrorKind::Timeout);
    }
    return core::wrap("selector " + core::quote(selector) + " not visible", err);
  };
  while (true) {
    // Queries again on each poll, so a node the page has replaced meanwhile is picked up. Only the
    // first match counts: if it is hidden and the second is visible, the wait goes on.
    auto found = evaluate(s, expr, false);
    if (!found) {
      // A call cut short by the deadline is reported as the end of the wait. Other errors, such as
      // the exception for a malformed selector, return at once, since polling again would not cure
      // them.
      if (s.ctx.Done()) return std::unexpected(ended());
      return core::failWrap("selector " + core::quote(selector), found.error());
    }
    std::string object_id = stringMember(*found, "objectId");
    if (!object_id.empty()) {
      matched = true;
      auto visible = callOn(s, object_id, kVisible);
      if (!visible && s.ctx.Done()) return std::unexpected(ended());
      if (!visible) return std::unexpected(visible.error());
      if (visible->is_boolean() && visible->get<bool>()) return object_id;
    }
    // False means the context ended during the pause.
    if (!s.ctx.SleepFor(poll)) return std::unexpected(ended());
  }
}

// Early in a load the document has no body yet, and measuring the page then would give nothing
// useful. The loop ends with a body, a failed evaluation or the end of the context.
Result<void> waitForBody(Session& s, core::Duration poll) {
  while (true) {
    auto has_body = evaluate(s, "document.body !== null", true);
    if (!has_body) return std::unexpected(has_body.error());
    if (const OJson* v = member(*has_body, "value"); v != nullptr && *v == true) return {};
    if (!s.ctx.SleepFor(poll)) return std::unexpected(s.ctx.Err());
  }
}

// Tracks one navigation of the main frame through its page and network events.
class LoadWaiter {
 public:
  // Expects the events of one page session, in the order they arrived. It first learns the loader
  // id of the new document, then follows that document's request and load. Use one waiter per
  // navigation, since nothing resets its state.
  explicit LoadWaiter(std::string main_frame) : main_frame_(std::move(main_frame)) {}

  // Feeds one event; true once the wait is over.
  bool feed(const CdpEvent& ev) {
    const OJson& p = *ev.params;
    // A move within the same document, such as to a #fragment, loads nothing, so no load event
    // would follow and this alone ends the wait.
    if (ev.method == "Page.navigatedWithinDocument") {
      return stringMember(p, "frameId") == main_frame_;
    }
    // Two events can reveal the loader id: the main frame's init event, or the request for the
    // document itself, recognised by a request id equal to its loader id.
    if (loader_.empty()) {
      if (ev.method == "Page.lifecycleEvent" && stringMember(p, "frameId") == main_frame_ &&
          stringMember(p, "name") == "init") {
        loader_ = stringMember(p, "loaderId");
      } else if (ev.method == "Network.requestWillBeSent" &&
                 stringMember(p, "frameId") == main_frame_ &&
                 stringMember(p, "requestId") == stringMember(p, "loaderId")) {
        loader_ = stringMember(p, "loaderId");
      }
      if (loader_.empty()) {
        // Copied and kept, because it cannot be judged yet whether the event belongs to this
        // navigation.
        early_.push_back(ev);
        return false;
      }
      // Events that came before the loader id was known are judged now, in their order.
      std::vector<CdpEvent> early = std::move(early_);
      // The event that revealed the loader goes last, behind the ones that came before it. It has
      // to be handled too, as it may be the very init or request that handle records.
      early.push_back(ev);
      for (const auto& e : early) {
        if (handle(e)) return true;
      }
      return false;
    }
    return handle(ev);
  }

  // To be read once feed has returned true. The end of the wait does not mean success: a failed
  // document request is only noted here.
  const std::optional<core::Error>& error() const { return error_; }

 private:
  bool handle(const CdpEvent& ev) {
    const OJson& p = *ev.params;
    const std::string& m = ev.method;
    if (m == "Page.navigatedWithinDocument") return stringMember(p, "frameId") == main_frame_;
    if (m == "Page.lifecycleEvent") {
      // Sets the flag that the load events below depend on. Both frame and loader must match, so
      // an init from a child frame or another document does not count.
      if (stringMember(p, "frameId") == main_frame_ && stringMember(p, "name") == "init" &&
          stringMember(p, "loaderId") == loader_) {
        init_seen_ = true;
      }
      return false;
    }
    if (m == "Network.requestWillBeSent") {
      // Keeps the first document request of this loader, so that later failures can be told apart:
      // a broken image or script has another request id and does not fail the page.
      if (stringMember(p, "loaderId") == loader_ && stringMember(p, "type") == "Document" &&
          request_.empty()) {
        request_ = stringMember(p, "requestId");
      }
      return false;
    }
    if (m == "Network.loadingFailed") {
      if (request_.empty() || stringMember(p, "requestId") != request_) return false;
      // The error is kept, but only a cancelled request ends the wait here. After other failures
      // the wait goes on until the load events come, and navigateAndWait then returns this error.
      error_ = core::Error("page load error " + stringMember(p, "errorText"));
      const OJson* canceled = member(p, "canceled");
      return canceled != nullptr && *canceled == true;
    }
    // This event names no frame, so only an init seen before it ties it to the new document. One
    // left over from the previous page is ignored.
    if (m == "Page.loadEventFired") return init_seen_;
    if (m == "Page.frameStoppedLoading") {
      return init_seen_ && stringMember(p, "frameId") == main_frame_;
    }
    return false;
  }

  std::string main_frame_;
  std::string loader_;
  std::string request_;
  bool init_seen_ = false;
  std::vector<CdpEvent> early_;
  std::optional<core::Error> error_;
};

// The main frame of a Page.getFrameTree reply; null when the reply has none.
const OJson& mainFrame(const OJson& tree) {
  // Stands in for a missing frame, so that stringMember gives "" for its fields. Otherwise the
  // result points into the reply, which must outlive it.
  static const OJson kNone;
  const OJson* ft = member(tree, "frameTree");
  const OJson* frame = ft != nullptr ? member(*ft, "frame") : nullptr;
  return frame != nullptr ? *frame : kNone;
}

Result<void> navigateAndWait(Session& s, std::string_view url) {
  // The events are watched before the navigation starts, so none of its own is missed.
  for (const char* method : {"Page.enable", "Network.enable"}) {
    if (auto ok = s.call(method); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = s.call("Page.setLifecycleEventsEnabled", {{"enabled", true}}); !ok) {
    return std::unexpected(ok.error());
  }
  auto tree = s.call("Page.getFrameTree");
  if (!tree) return std::unexpected(tree.error());
  std::string main_frame = stringMember(mainFrame(*tree), "id");
  auto nav = s.call("Page.navigate", {{"url", url}});
  if (!nav) return std::unexpected(nav.error());
  // The call can succeed while the navigation fails, for example on a host name that does not
  // resolve. No load would follow, so the waiter is not even started.
  if (std::string err = stringMember(*nav, "errorText"); !err.empty()) {
    return core::fail("page load error " + err);
  }
  // Used when the frame tree gave no id, since the waiter matches its events by frame.
  if (main_frame.empty()) main_frame = stringMember(*nav, "frameId");
  LoadWaiter waiter(main_frame);
  while (true) {
    auto ev = s.conn->NextEvent(s.ctx);
    if (!ev) return std::unexpected(ev.error());
    // The connection also carries events about the browser's targets, which are not marked with
    // the page's session id.
    if (ev->session_id != s.id) continue;
    if (waiter.feed(*ev)) break;
  }
  if (waiter.error()) return std::unexpected(*waiter.error());
  return {};
}

// Loads url, which the options allow, and makes sure the page it ends at is one they allow
// too: a redirect may have led elsewhere. A refused page is replaced by a blank one, so no
// later operation reads it.
Result<void> navigateWithin(Session& s, std::string_view url, bool allow_file_urls) {
  if (auto ok = navigateAndWait(s, url); !ok) return ok;
  // The address is read from the page after loading, since redirects are followed by the browser
  // and do not show in the call's reply.
  auto tree = s.call("Page.getFrameTree");
  if (!tree) return std::unexpected(tree.error());
  const std::string landed = stringMember(mainFrame(*tree), "url");
  if (internal::checkNavigationURL(landed, allow_file_urls)) return {};
  // Goes through navigateAndWait directly, as the blank page is not a destination to be checked.
  // If even this fails, that error is returned in place of the refusal, because the refused page
  // may still be showing.
  if (auto blank = navigateAndWait(s, "about:blank"); !blank) {
    return core::failWrap("leave refused page", blank.error());
  }
  return core::fail("navigation to " + core::quote(core::redactURL(url)) + " ended at " +
                        core::quote(core::redactURL(landed)) + ", which is refused",
                    core::ErrorKind::InvalidArgument);
}

Result<std::string> captureFullPage(Session& s) {
  auto metrics = s.call("Page.getLayoutMetrics");
  if (!metrics) return std::unexpected(metrics.error());
  // The clip below is measured in CSS pixels, as is cssContentSize. The older contentSize is the
  // fallback for browsers that do not report it.
  const OJson* size = member(*metrics, "cssContentSize");
  if (size == nullptr) size = member(*metrics, "contentSize");
  double width = 0, height = 0;
  if (size != nullptr) {
    if (const OJson* w = member(*size, "width"); w != nullptr && w->is_number()) width = *w;
    if (const OJson* h = member(*size, "height"); h != nullptr && h->is_number()) height = *h;
  }
  OJson params = {
      {"format", "jpeg"}, {"quality", 90}, {"captureBeyondViewport", true}, {"fromSurface", true}};
  // Without a usable size the clip is left out and the browser chooses the area. Sizes are rounded
  // up, so a width of 1280.4 gives 1281 and the last partial pixel is kept.
  if (width > 0 && height > 0) {
    params["clip"] = {{"x", 0},
                      {"y", 0},
                      {"width", std::ceil(width)},
                      {"height", std::ceil(height)},
                      {"scale", 1}};
  }
  auto shot = s.call("Page.captureScreenshot", params);
  if (!shot) return std::unexpected(shot.error());
  auto bytes = core::base64Decode(stringMember(*shot, "data"));
  if (!bytes) return core::fail("screenshot: the browser sent data that is not Base64");
  return std::move(*bytes);
}

// A key press for one character: line feeds press Enter, everything else is typed as text.
Result<void> typeCharacter(Session& s, std::string_view ch) {
  OJson down = {{"type", "keyDown"}, {"key", ch}, {"text", ch}, {"unmodifiedText", ch}};
  OJson up = {{"type", "keyUp"}, {"key", ch}};
  // Enter is sent as a named key with the text "\r" for either character, so pages that listen for
  // the Enter key react to it. Characters come one at a time, so "\r\n" presses it twice.
  if (ch == "\n" || ch == "\r") {
    down = {{"type", "keyDown"},           {"key", "Enter"}, {"code", "Enter"},
            {"windowsVirtualKeyCode", 13}, {"text", "\r"},   {"unmodifiedText", "\r"}};
    up = {{"type", "keyUp"}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}};
  }
  if (auto ok = s.call("Input.dispatchKeyEvent", down); !ok) return std::unexpected(ok.error());
  if (auto ok = s.call("Input.dispatchKeyEvent", up); !ok) return std::unexpected(ok.error());
  return {};
}

template <typename T>
using SessionFn = std::function<Result<T>(Session&)>;

// Says whether an operation needs a page. With kNone the lambda gets a session without an id and
// must keep to browserCall.
enum class Attach { kFirstPage, kNone };

template <typename T>
Result<T> withSession(const std::shared_ptr<Browser::Settings>& settings, const Context& ctx,
                      core::Duration limit, const SessionFn<T>& fn,
                      Attach attach = Attach::kFirstPage) {
  // Null before the first Connect, after Close and after a failed Connect.
  if (!settings) return core::fail("browser not connected");
  // One limit covers connecting, attaching and the work itself; it is not renewed for each call.
  Context op = ctx.WithTimeout(limit);
  // Links the operation to Close: cancelling life cancels op, which ends whatever call or wait is
  // running. The registration is held in a local so that it lasts until the work has returned.
  auto closed = settings->life.OnCancel([op] { op.Cancel(); });
  auto session = attach == Attach::kNone ? openBrowserConnection(op, *settings)
                                         : openSession(op, *settings);
  if (!session) return std::unexpected(session.error());
  // The session ends with this function, so the result must not refer to anything inside it.
  return fn(*session);
}

Result<void> ignoreValue(const Result<OJson>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// Contacts nothing; the first traffic comes with Connect. The HTTP client is shared by the
// settings of later Connects.
Browser::Browser(std::string cdpURL, BrowserOptions options)
    : cdpURL_(std::move(cdpURL)),
      options_(options),
      http_(std::make_shared<core::HttpClient>(core::HttpClientOptions{.timeout = 10s})) {}

Browser::~Browser() { Close(); }

std::string browserDir() {
  // An unset variable and an empty one are treated alike: both fall back to the browser folder
  // under the configuration directory.
  std::string dir = core::envText("VT_BROWSER_DIR");
  return dir.empty() ? core::joinPath(core::configDir(), "browser") : dir;
}

// Turns a requested path into the file name given to the browser, resolved through the configured
// files folder. Both errors quote the path as the caller wrote it.
Result<std::string> Browser::uploadPath(std::string_view path) const {
  auto dir = internal::BrowserDir::Open(options_.files_dir);
  if (!dir) return core::failWrap("upload " + core::quote(path), dir.error());
  auto file = dir->upload(path);
  if (!file) return core::failWrap("upload " + core::quote(path), file.error());
  return file;
}

// Holds the lock only while copying the pointer, so a long operation never keeps Close or Connect
// waiting.
std::shared_ptr<Browser::Settings> Browser::settings() const {
  std::lock_guard lock(mu_);
  return allocCtx_;
}

Result<void> Browser::Connect(const Context& ctx) {
  auto settings = std::make_shared<Settings>(Settings{cdpURL_, http_, Context()});
  {
    // The new settings are published before they are tried, so a Close during the attempt can
    // cancel it. The old ones are cancelled first and do not come back if the attempt fails.
    std::lock_guard lock(mu_);
    if (allocCtx_) allocCtx_->life.Cancel();
    allocCtx_ = settings;
  }
  // Reading the title tries the whole path an operation takes: resolving the address, connecting,
  // attaching to a page and running a script in it.
  auto title = withSession<std::string>(settings, ctx, 5s, [](Session& s) -> Result<std::string> {
    auto r = evaluate(s, "document.title", true,
                      {{"objectGroup", "console"}, {"includeCommandLineAPI", true}});
    if (!r) return std::unexpected(r.error());
    return remoteValueText(*r);
  });
  if (!title) {
    {
      std::lock_guard lock(mu_);
      // Another thread may have connected or closed meanwhile, so the pointer is cleared only if
      // it is still the one set above.
      if (allocCtx_ == settings) allocCtx_.reset();
    }
    settings->life.Cancel();
    // The address and the causes that repeat it are printed: no credential in it goes along.
    const core::Error err = core::wrap("CDP connect to " + cdpURL_, title.error());
    return core::fail(core::Error(core::redactURL(err.message()), err.kind()));
  }
  // The title is the page's text: its control characters never reach the terminal raw.
  core::printOut("Connected to Chrome via CDP at " + core::redactURL(cdpURL_) +
                 " (current tab: " + core::escapeControls(*title) + ")\n");
  return {};
}

void Browser::Close() {
  std::shared_ptr<Settings> settings;
  {
    std::lock_guard lock(mu_);
    // Moving leaves the member null, so a repeated Close does nothing. The cancellation comes
    // after the lock is released, and so do the callbacks it may run. The browser and its pages
    // stay open.
    settings = std::move(allocCtx_);
  }
  if (settings) settings->life.Cancel();
}

Result<void> Browser::Navigate(const Context& ctx, std::string_view url) {
  // Checked before connecting, so a refused address costs no connection. The landing address is
  // checked again in navigateWithin.
  if (auto ok = internal::checkNavigationURL(url, options_.allow_file_urls); !ok) return ok;
  return withSession<void>(settings(), ctx, 30s, [&](Session& s) {
    return navigateWithin(s, url, options_.allow_file_urls);
  });
}

Result<void> Browser::Screenshot(const Context& ctx, std::string_view url,
                                 const std::string& path) {
  // ScreenshotBytes makes the same check, but here it comes before the files folder is opened, so
  // a refused address does not touch it.
  if (auto ok = internal::checkNavigationURL(url, options_.allow_file_urls); !ok) return ok;
  // The place is settled, and held, before the page is loaded.
  auto dir = internal::BrowserDir::Open(options_.files_dir);
  if (!dir) return core::failWrap("screenshot path " + core::quote(path), dir.error());
  auto place = dir->placeFor(path);
  if (!place) return core::failWrap("screenshot path " + core::quote(path), place.error());
  auto bytes = ScreenshotBytes(ctx, url);
  if (!bytes) return std::unexpected(bytes.error());
  // Reached only once the whole image is in memory, so a failed load or capture writes no image.
  return internal::BrowserDir::write(*place, *bytes, 0644);
}

Result<std::string> Browser::ScreenshotBytes(const Context& ctx, std::string_view url) {
  if (auto ok = internal::checkNavigationURL(url, options_.allow_file_urls); !ok) {
    return std::unexpected(ok.error());
  }
  // Loading, waiting for the body and capturing share one session and one limit of 30 seconds, so
  // the picture is of the page just loaded.
  return withSession<std::string>(settings(), ctx, 30s, [&](Session& s) -> Result<std::string> {
    if (auto ok = navigateWithin(s, url, options_.allow_file_urls); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = waitForBody(s, options_.query_poll); !ok) return std::unexpected(ok.error());
    return captureFullPage(s);
  });
}

// Captures whatever the page shows now, without loading anything.
Result<std::string> Browser::ScreenshotCurrent(const Context& ctx) {
  return withSession<std::string>(settings(), ctx, 15s, [&](Session& s) -> Result<std::string> {
    if (auto ok = waitForBody(s, options_.query_poll); !ok) return std::unexpected(ok.error());
    return captureFullPage(s);
  });
}

Result<std::vector<core::JsonValue>> Browser::GetCookies(const Context& ctx) {
  using Cookies = std::vector<core::JsonValue>;
  return withSession<Cookies>(settings(), ctx, 10s, [](Session& s) -> Result<Cookies> {
    // Called without a list of addresses, this gives the cookies that apply to the current page,
    // not all that the browser holds.
    auto reply = s.call("Network.getCookies");
    if (!reply) return std::unexpected(reply.error());
    Cookies cookies;
    if (const OJson* list = member(*reply, "cookies"); list != nullptr && list->is_array()) {
      for (const auto& c : *list) cookies.emplace_back(c);
    }
    return cookies;
  });
}

Result<void> Browser::SetCookies(const Context& ctx, const std::vector<core::JsonValue>& cookies) {
  OJson list = OJson::array();
  // Entries are sent as given. CookiesToParams brings cookies that were read from the browser into
  // the form expected here.
  for (const auto& c : cookies) list.push_back(*c);
  return withSession<void>(settings(), ctx, 10s, [&](Session& s) {
    return ignoreValue(s.call("Network.setCookies", {{"cookies", list}}));
  });
}

Result<void> Browser::Click(const Context& ctx, std::string_view selector) {
  return withSession<void>(settings(), ctx, 15s, [&](Session& s) -> Result<void> {
    auto object_id = waitVisible(s, selector, options_.query_poll);
    if (!object_id) return std::unexpected(object_id.error());
    // Scrolling has to come before measuring: the box is given relative to the viewport, as mouse
    // events are, so a box read earlier would point to the wrong place.
    if (auto ok = s.call("DOM.scrollIntoViewIfNeeded", {{"objectId", *object_id}}); !ok) {
      return std::unexpected(ok.error());
    }
    auto box = s.call("DOM.getBoxModel", {{"objectId", *object_id}});
    if (!box) return std::unexpected(box.error());
    const OJson* model = member(*box, "model");
    const OJson* quad = model != nullptr ? member(*model, "content") : nullptr;
    // The quad is four corners as x, y pairs, hence eight numbers.
    if (quad == nullptr || !quad->is_array() || quad->size() != 8) {
      return core::fail("selector " + core::quote(selector) + ": element has no content box");
    }
    // The click goes to the mean of the corners, which also holds for a rotated element. Corners
    // (10,20), (110,20), (110,60), (10,60) give x = 240 / 4 = 60 and y = 160 / 4 = 40.
    double x = 0, y = 0;
    for (std::size_t i = 0; i < 8; i += 2) {
      x += (*quad)[i].get<double>() / 4;
      y += (*quad)[i + 1].get<double>() / 4;
    }
    // Press and release at the same point make one click. It is real mouse input, so it reaches
    // whatever lies on top there, even if that is another element.
    for (const char* type : {"mousePressed", "mouseReleased"}) {
      OJson ev = {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}};
      if (auto ok = s.call("Input.dispatchMouseEvent", ev); !ok) return std::unexpected(ok.error());
    }
    return {};
  });
}

Result<void> Browser::Type(const Context& ctx, std::string_view selector, std::string_view text) {
  return withSession<void>(settings(), ctx, 15s, [&](Session& s) -> Result<void> {
    auto object_id = waitVisible(s, selector, options_.query_poll);
    if (!object_id) return std::unexpected(object_id.error());
    // A file input takes no typed text, so for one the text is read as a path and the file is set
    // directly.
    auto is_file = callOn(s, *object_id, R"(function() {
      return this.tagName === 'INPUT' && (this.getAttribute('type') || '').toLowerCase() === 'file';
    })");
    if (!is_file) return std::unexpected(is_file.error());
    if (*is_file == true) {
      auto file = uploadPath(text);
      if (!file) return std::unexpected(file.error());
      return ignoreValue(s.call("DOM.setFileInputFiles",
                                {{"files", OJson::array({*file})}, {"objectId", *object_id}}));
    }
    // Key events go to the focused element, so focus must come before the first character. Nothing
    // empties the field, and text already in it remains.
    if (auto ok = s.call("DOM.focus", {{"objectId", *object_id}}); !ok) {
      return std::unexpected(ok.error());
    }
    // Steps by whole UTF-8 characters, not bytes. For "é\n" the sizes are 2 and 1, so i runs 0, 2,
    // 3 and two keys are pressed.
    for (std::size_t i = 0; i < text.size();) {
      std::size_t n = core::decodeRune(text, i).size;
      if (auto ok = typeCharacter(s, text.substr(i, n)); !ok) return ok;
      i += n;
    }
    return {};
  });
}

// Does not wait for matches: a selector that finds nothing gives an empty list, not an error.
Result<std::vector<std::string>> Browser::Extract(const Context& ctx, std::string_view selector) {
  using Texts = std::vector<std::string>;
  return withSession<Texts>(settings(), ctx, 15s, [&](Session& s) -> Result<Texts> {
    auto r = evaluate(s,
                      "Array.from(document.querySelectorAll(" + core::encodeString(selector) +
                          ")).map(el => el.innerText)",
                      true);
    if (!r) return std::unexpected(r.error());
    Texts texts;
    if (const OJson* list = member(*r, "value"); list != nullptr && list->is_array()) {
      // Elements without innerText, such as SVG ones, arrive as null. They become "" so that the
      // texts stay in step with the matched elements.
      for (const auto& v : *list) texts.push_back(v.is_string() ? v.get<std::string>() : "");
    }
    return texts;
  });
}

// Up and down move by one viewport height: with a window 800 pixels high, down adds 800 to the
// scroll position.
Result<void> Browser::Scroll(const Context& ctx, std::string_view direction) {
  static constexpr std::pair<std::string_view, std::string_view> kScripts[] = {
      {"up", "window.scrollBy(0, -window.innerHeight)"},
      {"down", "window.scrollBy(0, window.innerHeight)"},
      {"top", "window.scrollTo(0, 0)"},
      {"bottom", "window.scrollTo(0, document.body.scrollHeight)"},
  };
  std::string_view script;
  for (const auto& [name, js] : kScripts) {
    if (name == direction) script = js;
  }
  // The names match exactly, case included. An unknown one fails before any connection is made.
  if (script.empty()) return core::fail("unknown scroll direction: " + std::string(direction));
  return withSession<void>(settings(), ctx, 5s,
                           [&](Session& s) { return ignoreValue(evaluate(s, script, true)); });
}

Result<void> Browser::WaitFor(const Context& ctx, std::string_view selector,
                              core::Duration timeout) {
  // The caller's timeout also has to cover connecting and attaching, so the element gets somewhat
  // less than the full time.
  return withSession<void>(settings(), ctx, timeout, [&](Session& s) -> Result<void> {
    auto object_id = waitVisible(s, selector, options_.query_poll);
    if (!object_id) return std::unexpected(object_id.error());
    return {};
  });
}

Result<std::string> Browser::Evaluate(const Context& ctx, std::string_view js) {
  return withSession<std::string>(settings(), ctx, 15s, [&](Session& s) -> Result<std::string> {
    // The result is taken by value, so an object comes back as its JSON text and not as a handle.
    // Promises are not awaited.
    auto r = evaluate(s, js, true);
    if (!r) return std::unexpected(r.error());
    return remoteValueText(*r);
  });
}

Result<std::vector<Tab>> Browser::GetTabs(const Context& ctx) {
  using Tabs = std::vector<Tab>;
  return withSession<Tabs>(
      settings(), ctx, 5s,
      [](Session& s) -> Result<Tabs> {
        auto reply = s.browserCall("Target.getTargets");
        if (!reply) return std::unexpected(reply.error());
        Tabs tabs;
        if (const OJson* infos = member(*reply, "targetInfos");
            infos != nullptr && infos->is_array()) {
          // Targets are not filtered here, so entries other than pages can be in the list; the
          // type field tells them apart.
          for (const auto& info : *infos) {
            tabs.push_back({stringMember(info, "targetId"), stringMember(info, "url"),
                            stringMember(info, "title"), stringMember(info, "type")});
          }
        }
        return tabs;
      },
      Attach::kNone);
}

Result<void> Browser::CloseTab(const Context& ctx, std::string_view targetID) {
  return withSession<void>(
      settings(), ctx, 5s,
      [&](Session& s) {
        // Takes a target id as GetTabs lists it. With Attach::kNone there is no session id, so
        // this has to be a browser-level call.
        return ignoreValue(s.browserCall("Target.closeTarget", {{"targetId", targetID}}));
      },
      Attach::kNone);
}

// Reduces cookies to the fields that can be set again. {"name":"a","value":"1","size":2} becomes
// {"name":"a","value":"1"}, as size is not in the copied list.
std::vector<core::JsonValue> CookiesToParams(const std::vector<core::JsonValue>& cookies) {
  static constexpr const char* kCopied[] = {"name",   "value",    "domain",   "path",
                                            "secure", "httpOnly", "sameSite", "expires"};
  std::vector<core::JsonValue> params;
  params.reserve(cookies.size());
  for (const auto& cookie : cookies) {
    OJson p = OJson::object();
    for (const char* key : kCopied) {
      // Null members are dropped like missing ones, so an unset field is not sent as null. Each
      // input gives exactly one output in the same order, even if nothing was copied.
      if (const OJson* v = member(*cookie, key); v != nullptr && !v->is_null()) p[key] = *v;
    }
    params.emplace_back(std::move(p));
  }
  return params;
}

}  // namespace vexa::browser
