#include "browser/browser.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "browser/cdp.h"
#include "core/files.h"
#include "core/text.h"
#include "core/url.h"
#include "tests/support/chromium.h"
#include "tests/support/console_capture.h"
#include "tests/support/fake_server.h"
#include "tests/support/test_env.h"

namespace vexa::browser {
namespace {

using namespace std::chrono_literals;
using core::OJson;
using testing::FakeResponse;
using testing::FakeServer;

// The pages the tests load, served from 127.0.0.1.
const char* const kTallPage = R"html(<!doctype html><html><head><title>Tall page</title></head>
<body style="margin:0"><div style="height:3000px;background:linear-gradient(red,blue)">top</div>
<p id="end">end</p></body></html>)html";

// Each part serves a test: the spacer pushes the button down the page, window.n counts clicks,
// #hidden keeps its layout box while #gone has none, and #later appears 300 ms after the script
// runs. The raw string needs its html delimiter because the onclick text contains a closing
// parenthesis followed by a quote, which would end a plain raw string.
const char* const kFormPage = R"html(<!doctype html><html><head><title>Form</title></head><body>
<div style="height:2000px">spacer</div>
<button id="btn" onclick="document.getElementById('out').textContent = 'clicked ' + (++window.n)">Go</button>
<p id="out">idle</p>
<input id="name" type="text"><input id="file" type="file">
<p class="item">first</p><p class="item">second</p><p data-x='a"b\c'>quoted</p>
<p id="hidden" style="visibility:hidden">hidden</p><p id="gone" style="display:none">gone</p>
<script>window.n = 0; setTimeout(() => {
  const p = document.createElement('p'); p.id = 'later'; p.textContent = 'later';
  document.body.appendChild(p); }, 300);</script>
</body></html>)html";

struct Pages {
  // /redirect?to=URL sends the browser on to URL.
  FakeServer server{[](httplib::Server& s) {
    // The to parameter is percent-decoded before it gets here, and a plus becomes a space. Callers
    // put their URL in unencoded, so it must not contain &, + or %.
    s.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.get_param_value("to"));
    });
  }};
  Pages() {
    for (auto [path, html] : {std::pair{"/tall", kTallPage}, std::pair{"/form", kFormPage}}) {
      // Each handler owns its copy, because it runs on requests that come long after this loop has
      // ended.
      std::string body = html;
      server.On("GET", path, [body](const auto&) {
        return FakeResponse{200, body, "text/html; charset=utf-8"};
      });
    }
    // The title lets a test tell this 404 document from an error page of the browser's own.
    server.On("GET", "/missing", [](const auto&) {
      return FakeResponse{404, "<title>Not here</title>", "text/html"};
    });
  }
  // Nothing is put between the two parts, so path has to begin with a slash.
  std::string url(const std::string& path) const { return server.url() + path; }
};

// One browser per test program; every test connects a Browser value of its own.
class BrowserTest : public ::testing::Test {
 protected:
  // Both the skip and a failed assertion here keep the test body from running, so tests can use
  // browser_ without checking it. The capture keeps the line that Connect prints out of the test
  // output.
  void SetUp() override {
    chrome_ = testing::sharedChromium(0);
    if (chrome_ == nullptr) GTEST_SKIP() << testing::chromiumMissing();
    browser_ = std::make_unique<Browser>(chrome_->url(), options());
    testing::ConsoleCapture quiet;
    ASSERT_TRUE(browser_->Connect(ctx_).has_value());
  }

  // The options of the tests' browser: files_ is the browser directory.
  BrowserOptions options(bool allow_file_urls = false) const {
    // query_poll is not named here and keeps its default of 50 ms.
    return {.files_dir = files_.path(), .allow_file_urls = allow_file_urls};
  }

  // Shared and never stopped during the run: a browser keeps idle connections to it open,
  // and a server's stop waits for those. At exit the browsers are gone first.
  static Pages& pages() {
    // Built on the first call, so a run in which these tests are all skipped starts no page
    // server. The address then stays the same to the end of the program, which lets tests compare
    // whole URLs.
    static Pages p;
    return p;
  }

  // A failed evaluation marks the test as failed but still returns "", so the caller carries on. A
  // script giving null or undefined returns "" as well, without a failure.
  std::string eval(std::string_view js) {
    auto r = browser_->Evaluate(ctx_, js);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or("");
  }

  core::Context ctx_;
  testing::TempDir files_;
  // A plain pointer to the shared browser, which the fixture does not delete. It is null only when
  // SetUp has skipped the test.
  testing::Chromium* chrome_ = nullptr;
  // Declared after files_, so it is destroyed before the directory it was given.
  std::unique_ptr<Browser> browser_;
};

struct JpegSize {
  int width = 0, height = 0;
};

// The frame size of a baseline or progressive JPEG, or nullopt when the bytes are not one.
std::optional<JpegSize> jpegSize(const std::string& b) {
  // char may be signed, in which case a raw 0xFF would compare as -1; the cast keeps every byte
  // within 0 to 255.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  // The size test comes first because the next line indexes back from the end. FF D8 is the JPEG
  // start marker.
  if (b.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return std::nullopt;
  // Demanding the end marker FF D9 as the last two bytes rejects an image that was cut short.
  if (byte(b.size() - 2) != 0xFF || byte(b.size() - 1) != 0xD9) return std::nullopt;
  // Walks the segments that follow the start marker. The bound keeps the furthest read, i + 8,
  // inside the string, and i grows by at least 2 each round, so the loop ends even on a zero
  // length.
  for (std::size_t i = 2; i + 9 < b.size();) {
    if (byte(i) != 0xFF) return std::nullopt;
    unsigned marker = byte(i + 1);
    std::size_t len = byte(i + 2) << 8 | byte(i + 3);
    // These are the baseline, extended sequential and progressive frame headers; other segments
    // are stepped over.
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      // After the marker and length comes one byte of sample precision, then height before width,
      // each with the high byte first. Height bytes 0B B8 give 11 * 256 + 184 = 3000.
      return JpegSize{byte(i + 7) << 8 | byte(i + 8), byte(i + 5) << 8 | byte(i + 6)};
    }
    // The stored length counts its own two bytes but not the marker's two. A first segment at 2
    // with length 16 puts the next one at 20.
    i += 2 + len;
  }
  return std::nullopt;
}

TEST_F(BrowserTest, ConnectPrintsTheAddressAndTheCurrentTitle) {
  // Connect reports the title of whatever page is loaded, so a page with a known title has to be
  // there first.
  ASSERT_TRUE(browser_->Navigate(ctx_, pages().url("/tall")).has_value());
  testing::ConsoleCapture console;
  ASSERT_TRUE(browser_->Connect(ctx_).has_value());
  EXPECT_EQ(console.out(),
            "Connected to Chrome via CDP at " + chrome_->url() + " (current tab: Tall page)\n");
}

TEST_F(BrowserTest, ConnectEscapesThePageTitle) {
  ASSERT_TRUE(browser_->Navigate(ctx_, pages().url("/tall")).has_value());
  // The browser already folds C0 controls in a title into blanks; a C1 one stays.
  eval("document.title = 'red \\u009b31m title'");
  testing::ConsoleCapture console;
  ASSERT_TRUE(browser_->Connect(ctx_).has_value());
  // The doubled backslash means the output must hold the six visible characters of the escape, not
  // the control character that the script put into the title.
  EXPECT_EQ(console.out(), "Connected to Chrome via CDP at " + chrome_->url() +
                               " (current tab: red \\u009b31m title)\n");
}

TEST(BrowserConnect, TheAddressIsRedactedInItsError) {
  std::string closed;
  {
    // The server lives only for this block. Its port is taken from a server that really ran, and
    // nothing of the test listens there afterwards, so connecting fails.
    FakeServer gone;
    closed = gone.url();
  }
  const std::string with_secret = core::replaceAll(closed, "http://", "http://me:s3cret@");
  Browser b(with_secret);
  auto ok = b.Connect(core::Context());
  ASSERT_FALSE(ok.has_value());
  // Looks at the whole message, so the password must not turn up in the cause after the address
  // either.
  EXPECT_FALSE(core::contains(ok.error().message(), "s3cret")) << ok.error().message();
  EXPECT_TRUE(core::startsWith(ok.error().message(),
                               "CDP connect to " + core::redactURL(with_secret) + ": "))
      << ok.error().message();
}

TEST(BrowserConnect, FailureLeavesNoSettingsBehind) {
  std::string closed;
  {
    FakeServer gone;
    closed = gone.url();
  }
  Browser b(closed);
  testing::ConsoleCapture console;
  auto ok = b.Connect(core::Context());
  ASSERT_FALSE(ok.has_value());
  EXPECT_TRUE(core::startsWith(ok.error().message(), "CDP connect to " + closed + ": "))
      << ok.error().message();
  EXPECT_EQ(console.out(), "");
  // about:blank is a URL every Browser may open, so the error can only come from the missing
  // connection settings.
  auto after = b.Navigate(core::Context(), "about:blank");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "browser not connected");
}

TEST_F(BrowserTest, ScreenshotsAreFullPageJpegs) {
  // The file already exists with other content, so this also covers replacing it.
  const std::string path = files_.file("shot.jpg", "old");
  ASSERT_TRUE(browser_->Screenshot(ctx_, pages().url("/tall"), path).has_value());
  auto file = core::readFile(path);
  ASSERT_TRUE(file.has_value());
  auto size = jpegSize(*file);
  ASSERT_TRUE(size.has_value()) << "not a JPEG";
  EXPECT_GE(size->height, 3000) << "the whole page, not the viewport";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode holds the file type as well; the mask leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // No navigation happens in between, so an equal height shows that the page stayed loaded after
  // the previous operation dropped its session.
  auto current = browser_->ScreenshotCurrent(ctx_);
  ASSERT_TRUE(current.has_value()) << current.error().message();
  auto current_size = jpegSize(*current);
  ASSERT_TRUE(current_size.has_value());
  EXPECT_EQ(current_size->height, size->height) << "the page loaded by Screenshot";
}

TEST_F(BrowserTest, NavigationOutcomes) {
  std::string closed;
  {
    FakeServer gone;
    closed = gone.url();
  }
  struct Case {
    const char* name;
    std::string url;
    std::string error_prefix;  // empty: loads
    std::string title;
  };
  // The order matters: the second case differs from the first only in its fragment, so the browser
  // stays in the same document and Navigate has to succeed without a fresh page load.
  const Case cases[] = {
      {"page", pages().url("/form"), "", "Form"},
      {"same document", pages().url("/form#out"), "", "Form"},
      {"error status still loads", pages().url("/missing"), "", "Not here"},
      {"unreachable port", closed + "/", "page load error net::ERR_CONNECTION_REFUSED", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = browser_->Navigate(ctx_, c.url);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(ok.has_value()) << ok.error().message();
      EXPECT_EQ(eval("document.title"), c.title);
    } else {
      ASSERT_FALSE(ok.has_value());
      // The whole message is compared, not just its start, so nothing may follow the net error
      // text.
      EXPECT_EQ(ok.error().message(), c.error_prefix);
    }
  }
}

TEST_F(BrowserTest, NavigationOnlyToWebAddresses) {
  testing::TempDir outside;
  const std::string secret = outside.file("secret.txt", "local secret");
  const std::string file_url = "file://" + secret;
  // A second Browser on the same Chromium. Both work on the first page target, so eval, which goes
  // through browser_, also sees what with_files has loaded.
  Browser with_files(chrome_->url(), options(true));
  {
    testing::ConsoleCapture quiet;
    ASSERT_TRUE(with_files.Connect(ctx_).has_value());
  }
  enum Outcome { kRefused, kLoads, kFailsInTheBrowser };
  struct Case {
    const char* name;
    std::string url;
    bool allow_file_urls;
    Outcome outcome;
    std::string body;  // kLoads: the page's text
  };
  const Case cases[] = {
      {"file", file_url, false, kRefused, ""},
      {"file in capitals", "FILE://" + secret, false, kRefused, ""},
      {"file behind blanks, a tab and a line feed", " \x01fi\tle:\n//" + secret + " ", false,
       kRefused, ""},
      {"view-source of a file", "view-source:" + file_url, false, kRefused, ""},
      {"view-source even with file URLs", "view-source:" + file_url, true, kRefused, ""},
      {"javascript", "javascript:document.title='x'", false, kRefused, ""},
      {"chrome page", "chrome://settings", false, kRefused, ""},
      {"about page the browser maps to its own", "about:version", false, kRefused, ""},
      {"filesystem", "filesystem:" + pages().url("/temporary/x"), false, kRefused, ""},
      {"no scheme", "127.0.0.1/form", false, kRefused, ""},
      {"http", pages().url("/form"), false, kLoads, "spacer"},
      {"about:blank", "About:Blank", false, kLoads, ""},
      {"data", "data:text/html,<p>from data</p>", false, kLoads, "from data"},
      {"https reaches the browser", "https://127.0.0.1:9/", false, kFailsInTheBrowser, ""},
      {"redirect from http to file", pages().url("/redirect?to=" + file_url), false,
       kFailsInTheBrowser, ""},
      {"file with file URLs allowed", file_url, true, kLoads, "local secret"},
  };
  const std::string before = pages().url("/tall");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Browser& b = c.allow_file_urls ? with_files : *browser_;
    // Every case starts from /tall, so a refused case has a known address to compare with and no
    // text from the previous case is left on the page.
    ASSERT_TRUE(b.Navigate(ctx_, before).has_value());
    auto ok = b.Navigate(ctx_, c.url);
    // Read before the result is judged, so the check below covers the refused and failing cases
    // too. A document may have no body, which gives an empty text.
    const std::string body = eval("document.body ? document.body.innerText : ''");
    EXPECT_FALSE(core::contains(body, "local secret") && c.outcome != kLoads) << body;
    switch (c.outcome) {
      case kRefused:
        ASSERT_FALSE(ok.has_value());
        EXPECT_TRUE(core::isKind(ok.error(), core::ErrorKind::InvalidArgument));
        EXPECT_TRUE(core::startsWith(ok.error().message(), "navigation to \""))
            << ok.error().message();
        // An unchanged address shows that the refusal came before any navigation and left the
        // loaded page alone.
        EXPECT_EQ(eval("location.href"), before) << "the browser was not asked";
        break;
      case kLoads:
        ASSERT_TRUE(ok.has_value()) << ok.error().message();
        EXPECT_TRUE(core::contains(body, c.body)) << body;
        break;
      case kFailsInTheBrowser:
        ASSERT_FALSE(ok.has_value());
        // Only the common start is checked, because the unreachable https address and the redirect
        // to a file need not end in the same net error.
        EXPECT_TRUE(core::startsWith(ok.error().message(), "page load error net::ERR_"))
            << ok.error().message();
        break;
    }
  }
  auto refused = browser_->Navigate(ctx_, "file:///etc/hostname");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "navigation to \"file:///etc/hostname\" refused: only http, https, data and "
            "about:blank URLs are opened (file URLs only with --browser-allow-file-urls)");
}

TEST_F(BrowserTest, ScreenshotsStayInTheBrowserDirectory) {
  testing::TempDir outside;
  files_.file("sub/keep", "");
  const std::string dir = files_.path();
  // out leads to the other directory and in to sub beside it. planted.jpg points to a file that
  // does not exist, so writing through that link would create target.jpg outside.
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir + "/out").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (dir + "/in").c_str()), 0);
  ASSERT_EQ(::symlink((outside.path() + "/target.jpg").c_str(), (dir + "/planted.jpg").c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string written;  // beneath the directory; "" when refused
  };
  // A path is judged by where it ends up, not by how it looks: sub/../../shot.jpg enters sub,
  // comes back and then climbs above the directory, so it is refused, while in/linked.jpg passes
  // through a link and lands in sub.
  const Case cases[] = {
      {"relative", "shot.jpg", "shot.jpg"},
      {"nested", "sub/shot.jpg", "sub/shot.jpg"},
      {"absolute inside", dir + "/abs.jpg", "abs.jpg"},
      {"through a link that stays inside", "in/linked.jpg", "sub/linked.jpg"},
      {"a planted link is replaced, not followed", "planted.jpg", "planted.jpg"},
      {"absolute outside", outside.path() + "/shot.jpg", ""},
      {"dot dot", "../" + core::baseName(outside.path()) + "/shot.jpg", ""},
      {"dot dot after a directory", "sub/../../shot.jpg", ""},
      {"through a link leading out", "out/shot.jpg", ""},
      {"the directory itself", ".", ""},
  };
  const std::string url = pages().url("/form");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = browser_->Screenshot(ctx_, url, c.path);
    if (c.written.empty()) {
      ASSERT_FALSE(ok.has_value());
      EXPECT_TRUE(core::startsWith(ok.error().message(), "screenshot path " + core::quote(c.path)))
          << ok.error().message();
      EXPECT_TRUE(core::isKind(ok.error(), core::ErrorKind::InvalidArgument))
          << ok.error().message();
      continue;
    }
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    const std::string file = core::joinPath(dir, c.written);
    struct stat st {};
    // lstat does not follow links, so planted.jpg passes as a regular file only if the link itself
    // was replaced.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(core::startsWith(core::readFile(file).value_or(""), "\xFF\xD8\xFF"));
  }
  // Checked after all cases, so it also shows that target.jpg was not created through the planted
  // link.
  EXPECT_TRUE(std::filesystem::is_empty(outside.path())) << "nothing was written outside";

  // A directory that does not exist yet is made, private.
  const std::string fresh = core::joinPath(dir, "fresh/browser");
  // Two levels are missing here, fresh and browser within it, and both have to be made for the
  // screenshot below.
  Browser b(chrome_->url(), {.files_dir = fresh});
  {
    testing::ConsoleCapture quiet;
    ASSERT_TRUE(b.Connect(ctx_).has_value());
  }
  ASSERT_TRUE(b.Screenshot(ctx_, url, "a.jpg").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(core::isRegularFile(core::joinPath(fresh, "a.jpg")));
}

TEST_F(BrowserTest, UploadsComeFromTheBrowserDirectory) {
  testing::TempDir outside;
  const std::string secret = outside.file("secret.txt", "secret");
  const std::string dir = files_.path();
  files_.file("upload.txt", "data");
  files_.file("sub/nested.txt", "nested");
  // One link stays inside the directory and is accepted; the two after it, one to a file and one
  // to a directory, lead out and must be refused.
  ASSERT_EQ(::symlink("upload.txt", (dir + "/alias.txt").c_str()), 0);
  ASSERT_EQ(::symlink(secret.c_str(), (dir + "/leak.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir + "/out").c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string chosen;  // the file name the page sees; "" when refused
  };
  // The alias.txt case expects the name upload.txt, so the page is given the file the link leads
  // to rather than the link. A directory and a missing file are refused although their paths stay
  // inside.
  const Case cases[] = {
      {"relative", "upload.txt", "upload.txt"},
      {"nested", "sub/nested.txt", "nested.txt"},
      {"absolute inside", dir + "/upload.txt", "upload.txt"},
      {"link that stays inside", "alias.txt", "upload.txt"},
      {"absolute outside", secret, ""},
      {"dot dot", "../" + core::baseName(outside.path()) + "/secret.txt", ""},
      {"link leading out", "leak.txt", ""},
      {"through a directory link leading out", "out/secret.txt", ""},
      {"a directory", "sub", ""},
      {"missing", "nope.txt", ""},
  };
  // Gives the name of the one chosen file and "" when none is chosen; two files would show up as
  // names joined by a comma.
  const std::string files_js =
      "Array.from(document.getElementById('file').files).map(f => f.name).join()";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Loading the form again clears the file chosen by the previous case, which would otherwise
    // hide a refusal that still set a file.
    ASSERT_TRUE(browser_->Navigate(ctx_, pages().url("/form")).has_value());
    auto ok = browser_->Type(ctx_, "#file", c.path);
    if (c.chosen.empty()) {
      ASSERT_FALSE(ok.has_value());
      EXPECT_TRUE(core::startsWith(ok.error().message(), "upload " + core::quote(c.path) + ": "))
          << ok.error().message();
      EXPECT_EQ(eval(files_js), "");
      continue;
    }
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(eval(files_js), c.chosen);
  }
}

TEST_F(BrowserTest, ClickBelowTheFoldThenReadState) {
  ASSERT_TRUE(browser_->Navigate(ctx_, pages().url("/form")).has_value());
  ASSERT_TRUE(browser_->Click(ctx_, "#btn").has_value());
  // The second click finds the page already scrolled. A final count of exactly 2 shows that each
  // call clicks once and that page state lasts between calls.
  ASSERT_TRUE(browser_->Click(ctx_, "#btn").has_value());
  EXPECT_EQ(eval("document.getElementById('out').textContent"), "clicked 2");
}

TEST_F(BrowserTest, TypeIntoTextAndFileInputs) {
  const std::string upload = files_.file("upload.txt", "data");
  ASSERT_TRUE(browser_->Navigate(ctx_, pages().url("/form")).has_value());
  // Holds a letter of two UTF-8 bytes, quotes and a backslash, which must reach the field
  // unchanged although the text is sent key by key.
  const std::string text = "Zoë \"quoted\" \\ done";
  ASSERT_TRUE(browser_->Type(ctx_, "#name", text).has_value());
  EXPECT_EQ(eval("document.getElementById('name').value"), text);
  ASSERT_TRUE(browser_->Type(ctx_, "#file", upload).has_value());
  EXPECT_EQ(eval("Array.from(document.getElementById('file').files).map(f => f.name).join()"),
            "upload.txt");
}

TEST_F(BrowserTest, ExtractTakesTheSelectorAsALiteral) {
  ASSERT_TRUE(browser_->Navigate(ctx_, pages().url("/form")).has_value());
  struct Case {
    const char* name;
    std::string selector;
    std::vector<std::string> want;
  };
  // In CSS two backslashes inside a string stand for one, so the second selector matches the
  // attribute value a"b\c. A selector without a match gives an empty list at once rather than an
  // error.
  const Case cases[] = {
      {"several in order", ".item", {"first", "second"}},
      {"quotes and backslashes", R"([data-x='a"b\\c'])", {"quoted"}},
      {"no match", "#nothing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto texts = browser_->Extract(ctx_, c.selector);
    ASSERT_TRUE(texts.has_value()) << texts.error().message();
    EXPECT_EQ(*texts, c.want);
  }
  // An invalid selector is an error, unlike a valid one that matches nothing.
  auto bad = browser_->Extract(ctx_, "p[");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(core::contains(bad.error().message(), "SyntaxError")) << bad.error().message();
}

TEST_F(BrowserTest, WaitForVisibility) {
  ASSERT_TRUE(browser_->Navigate(ctx_, pages().url("/form")).has_value());
  EXPECT_TRUE(browser_->WaitFor(ctx_, "#later", 5s).has_value()) << "appears after 300 ms";
  struct Case {
    const char* name;
    std::string selector;
    std::string message;
  };
  // The messages separate a selector that never matched from one that matched an element which
  // stayed invisible. #hidden fails on its style and #gone on its missing layout box.
  const Case cases[] = {
      {"never exists", "#never", R"(selector "#never" did not return any nodes)"},
      {"hidden by visibility", "#hidden",
       R"(selector "#hidden" not visible: context deadline exceeded)"},
      {"no layout box", "#gone", R"(selector "#gone" not visible: context deadline exceeded)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the default pause of 50 ms between tries, 300 ms leaves room for several queries while
    // keeping the failing cases short.
    auto ok = browser_->WaitFor(ctx_, c.selector, 300ms);
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().message(), c.message);
    EXPECT_TRUE(core::isKind(ok.error(), core::ErrorKind::Timeout));
  }
}

TEST_F(BrowserTest, EvaluateResultsAsText) {
  struct Case {
    const char* name;
    std::string js;
    std::string want;
  };
  // The parentheses make the braces an object literal instead of a block. Its members come back in
  // the order written, b before a, and a string comes back without JSON quotes.
  const Case cases[] = {
      {"object", "({b: [true, null], a: 'x'})", R"({"b":[true,null],"a":"x"})"},
      {"string", "'plain text'", "plain text"},
      {"number", "6 * 7", "42"},
      {"boolean", "1 < 2", "true"},
      {"null", "null", ""},
      {"no value", "void 0", ""},
      {"statement", "let unused = 1;", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(eval(c.js), c.want);
  }
  auto thrown = browser_->Evaluate(ctx_, "throw new Error('boom')");
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().message(), "Uncaught Error: boom");
}

TEST_F(BrowserTest, ScrollDirections) {
  ASSERT_TRUE(browser_->Navigate(ctx_, pages().url("/tall")).has_value());
  // Read from the browser because the viewport height is not fixed by the test; up and down are
  // expected to move by exactly this much.
  const int inner = std::stoi(eval("window.innerHeight"));
  // scrollTo past the end stops at the largest scroll offset.
  const int bottom = std::stoi(eval("document.documentElement.scrollHeight - window.innerHeight"));
  struct Case {
    const char* direction;
    int want;
  };
  // Each step continues from the last: with a viewport of 600 the offsets are 600, 1200 and 600,
  // then the bottom, then 0. Two steps down have to fit above the bottom, so the viewport may be
  // at most a third of the page height.
  const Case cases[] = {
      {"down", inner}, {"down", 2 * inner}, {"up", inner}, {"bottom", bottom}, {"top", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.direction);
    ASSERT_TRUE(browser_->Scroll(ctx_, c.direction).has_value());
    // scrollY can be fractional, hence the rounding. It is read straight after Scroll returns, so
    // the movement must be finished by then.
    EXPECT_EQ(eval("String(Math.round(window.scrollY))"), std::to_string(c.want));
  }
}

TEST(BrowserScroll, UnknownDirectionFailsBeforeTheBrowser) {
  // Without a Connect, a later check would give "browser not connected" instead, so the expected
  // message proves that the direction is checked first. "Down" shows that upper and lower case
  // differ.
  Browser never_connected("http://127.0.0.1:9");
  for (const char* direction : {"left", "Down", ""}) {
    auto ok = never_connected.Scroll(core::Context(), direction);
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().message(), std::string("unknown scroll direction: ") + direction);
  }
}

TEST_F(BrowserTest, TabsAreListedAndClosed) {
  ASSERT_TRUE(browser_->Navigate(ctx_, pages().url("/tall")).has_value());
  // A second tab, opened the way any DevTools client would.
  auto ws = resolveWebSocketURL(ctx_, core::HttpClient(), chrome_->url());
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  auto conn = CdpConnection::Dial(ctx_, *ws);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto created = (*conn)->Call(ctx_, "Target.createTarget", {{"url", pages().url("/form")}});
  ASSERT_TRUE(created.has_value()) << created.error().message();
  const std::string second = (*created)["targetId"].get<std::string>();

  // Asks for a fresh list on every call, so it can be polled; nullopt means that no target has
  // this id at the moment.
  auto find = [&](const std::string& id) -> std::optional<Tab> {
    auto tabs = browser_->GetTabs(ctx_);
    EXPECT_TRUE(tabs.has_value()) << (tabs ? "" : tabs.error().message());
    for (const auto& t : tabs.value_or(std::vector<Tab>{})) {
      if (t.id == id) return t;
    }
    return std::nullopt;
  };
  // The new target exists before its page has loaded, so its title is awaited before the other
  // members are compared.
  ASSERT_TRUE(testing::waitFor([&] {
    auto t = find(second);
    return t && t->title == "Form";
  }));
  auto tab = find(second);
  EXPECT_EQ(tab->type, "page");
  EXPECT_EQ(tab->url, pages().url("/form"));

  ASSERT_TRUE(browser_->CloseTab(ctx_, second).has_value());
  // The tab may still be listed for a moment after CloseTab returns, so its absence is polled for.
  EXPECT_TRUE(testing::waitFor([&] { return !find(second).has_value(); }));
  EXPECT_EQ(eval("document.title"), "Tall page") << "the first tab is still the one in use";
}

TEST(CookiesToParams, CopiesTheSettableMembers) {
  struct Case {
    const char* name;
    std::string cookie;
    std::string want;
  };
  // The results have a fixed member order, with secure before httpOnly and expires last, whatever
  // the order in the input. A missing sameSite stays missing rather than becoming null.
  const Case cases[] = {
      {"session cookie",
       R"({"name":"a","value":"1","domain":"127.0.0.1","path":"/","expires":-1,"size":2,
           "httpOnly":false,"secure":false,"session":true,"priority":"Medium",
           "sameParty":false,"sourceScheme":"NonSecure","sourcePort":8080})",
       R"({"name":"a","value":"1","domain":"127.0.0.1","path":"/","secure":false,"httpOnly":false,"expires":-1})"},
      {"persistent cookie with same-site",
       R"({"name":"b","value":"x y","domain":".example.test","path":"/app","expires":1767225600.25,
           "httpOnly":true,"secure":true,"sameSite":"Lax","partitionKey":{"topLevelSite":"x"}})",
       R"({"name":"b","value":"x y","domain":".example.test","path":"/app","secure":true,"httpOnly":true,"sameSite":"Lax","expires":1767225600.25})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto params = CookiesToParams({core::parseJson(c.cookie).value()});
    ASSERT_EQ(params.size(), 1u);
    // Comparing text also pins how numbers are written: -1 stays an integer and 1767225600.25
    // keeps its fraction.
    EXPECT_EQ(params[0].text(), c.want);
  }
}

}  // namespace
}  // namespace vexa::browser
