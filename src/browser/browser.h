// One already running Chrome or Chromium driven over the DevTools Protocol. Every operation
// opens a session of its own to the browser's first page target, with its own time limit,
// and drops it again without closing the page, so the loaded page, scroll position and
// cookies carry over from one operation to the next. Operations may be called from any
// thread; each fails with an error value and retries nothing.
//   Browser dc("http://127.0.0.1:9222");
//   if (auto ok = dc.Connect(ctx); !ok) ...       // prints the "Connected to Chrome" line
//   auto png = dc.ScreenshotBytes(ctx, "https://example.test/");
//   dc.Close();
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"

namespace vexa::browser {

// A browser target as GetTabs gives it.
struct Tab {
  std::string id;  // the target id
  std::string url;
  std::string title;
  std::string type;  // "page", ...
};

struct BrowserOptions {
  // The pause between tries of an element query.
  core::Duration query_poll = std::chrono::milliseconds(50);
  // The one directory Screenshot writes to and file inputs take their files from: paths are
  // relative to it (an absolute one must name a place inside it) and neither "..", nor a link,
  // leads out of it. Created with mode 0700 when first needed; empty refuses every path.
  std::string files_dir;
  // Whether pages may be opened by file URLs; http, https, data and about:blank always may.
  bool allow_file_urls = false;
};

// The browser directory the user configured: VT_BROWSER_DIR when set, else ~/.vntrl/browser.
[[nodiscard]] std::string browserDir();

class Browser {
 public:
  explicit Browser(std::string cdpURL, BrowserOptions options = {});
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  const std::string& cdpURL() const { return cdpURL_; }

  // Keeps the connection settings for cdpURL and reads the current tab's title within 5 s.
  // Prints "Connected to Chrome via CDP at <address> (current tab: <title>)" on success, the
  // address redacted and the title's control characters escaped; on failure forgets the
  // settings and fails with "CDP connect to <address>: <cause>".
  [[nodiscard]] core::Result<void> Connect(const core::Context& ctx);
  // Ends the connection settings; operations after it fail until the next Connect.
  void Close();

  // Navigates the page and waits for its load (30 s). A URL the options do not allow is refused
  // before the browser is reached (kind InvalidArgument), and so is a load that ends at one
  // (the page is then left blank). A navigation the browser refuses or a main document that
  // fails to load gives "page load error <browser's error text>". An HTTP error status still
  // counts as loaded.
  [[nodiscard]] core::Result<void> Navigate(const core::Context& ctx, std::string_view url);
  // Navigates, waits for the body and writes a full-page JPEG to path (mode 0644, replaced)
  // in the browser directory; a path that leads out of it is refused before navigating.
  [[nodiscard]] core::Result<void> Screenshot(const core::Context& ctx, std::string_view url,
                                              const std::string& path);
  // As Screenshot, giving the image bytes.
  [[nodiscard]] core::Result<std::string> ScreenshotBytes(const core::Context& ctx,
                                                          std::string_view url);
  // The current page as a full-page JPEG, without navigating (15 s).
  [[nodiscard]] core::Result<std::string> ScreenshotCurrent(const core::Context& ctx);

  // The cookies the browser applies to the current page, as its Network.Cookie records (10 s).
  [[nodiscard]] core::Result<std::vector<core::JsonValue>> GetCookies(const core::Context& ctx);
  // Sets Network.CookieParam objects (10 s); see CookiesToParams.
  [[nodiscard]] core::Result<void> SetCookies(const core::Context& ctx,
                                              const std::vector<core::JsonValue>& cookies);

  // Element operations wait (15 s) until the first element the CSS selector matches exists
  // and is visible: it has a layout box and is not hidden by style. When the time runs out
  // and nothing ever matched, the error is "selector \"...\" did not return any nodes".
  // Click presses and releases the left button at the centre of the element's content box.
  [[nodiscard]] core::Result<void> Click(const core::Context& ctx, std::string_view selector);
  // Types text key by key into the element; a file input gets text as its one file instead,
  // a regular file in the browser directory (a path leading out of it is refused).
  [[nodiscard]] core::Result<void> Type(const core::Context& ctx, std::string_view selector,
                                        std::string_view text);
  // The innerText of every element the selector matches, in document order (15 s).
  [[nodiscard]] core::Result<std::vector<std::string>> Extract(const core::Context& ctx,
                                                               std::string_view selector);
  // "up", "down", "top" or "bottom" (5 s); anything else fails with
  // "unknown scroll direction: <direction>" before the browser is reached.
  [[nodiscard]] core::Result<void> Scroll(const core::Context& ctx, std::string_view direction);
  // Waits up to timeout for the first match of the selector to be visible.
  [[nodiscard]] core::Result<void> WaitFor(const core::Context& ctx, std::string_view selector,
                                           core::Duration timeout);
  // Evaluates a script (15 s): a string value gives its text, null and undefined give "",
  // anything else its compact JSON. A thrown exception is an error.
  [[nodiscard]] core::Result<std::string> Evaluate(const core::Context& ctx, std::string_view js);

  // Every target of the browser in the order it reports them (5 s).
  [[nodiscard]] core::Result<std::vector<Tab>> GetTabs(const core::Context& ctx);
  [[nodiscard]] core::Result<void> CloseTab(const core::Context& ctx, std::string_view targetID);

  struct Settings;

 private:
  std::shared_ptr<Settings> settings() const;
  // The absolute path of the file in the browser directory that path names.
  [[nodiscard]] core::Result<std::string> uploadPath(std::string_view path) const;

  std::string cdpURL_;
  BrowserOptions options_;
  std::shared_ptr<core::HttpClient> http_;
  mutable std::mutex mu_;
  std::shared_ptr<Settings> allocCtx_;  // guarded by mu_; set by Connect, ended by Close
};

// Network.Cookie records turned into Network.CookieParam objects: name, value, domain, path,
// secure, httpOnly, sameSite and expires are copied where present (expires as the same number
// of seconds, a session cookie's -1 included); url, priority and the source and partition
// members are left out.
[[nodiscard]] std::vector<core::JsonValue> CookiesToParams(
    const std::vector<core::JsonValue>& cookies);

}  // namespace vexa::browser
