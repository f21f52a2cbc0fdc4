/*
 * Drives updateFromDownload and its helpers against a local HTTP server, a temporary install
 * directory and fakes for the service manager, exec and exit. A download test builds an
 * UpdateWorld, usually serves a body with a signed manifest beside it at path.sig, runs the
 * update, and then checks the error text, the installed bytes, the private TMPDIR and the recorded
 * restarts. The signed manifest is judged before the body is requested, so the server's request
 * log shows how far a refused update got. The later tests call zip detection, extraction, file
 * copying, manifest verification and version comparison directly.
 */
#include "setup/updater.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/subprocess.h"
#include "tests/support/console_capture.h"
#include "tests/support/fake_server.h"
#include "tests/support/fake_systemd.h"
#include "tests/support/test_env.h"

namespace vexa::setup {
namespace {

using testing::ConsoleCapture;
using testing::FakeResponse;
using testing::FakeServer;
using testing::FakeSystemd;
using testing::ScopedEnv;
using testing::TempDir;
using namespace std::chrono_literals;

std::string base64(std::string_view bytes) {
  // The macro's length counts the terminating NUL that sodium_bin2base64 writes: a 64-byte
  // signature needs 88 characters, so out starts at 89 and is cut back to 88.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Each object generates a new random ed25519 pair, so a second KeyPair gives signatures that do
// not fit the first one's public key.
struct KeyPair {
  KeyPair() {
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure and later KeyPairs pass. A constructor has no result to return, hence the abort.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
  }
  std::string publicBase64() const {
    return base64({reinterpret_cast<const char*>(pk), sizeof pk});
  }
  // Returns the raw 64 bytes. Callers encode them for a manifest's signature line, and one case
  // serves them bare to have them refused.
  std::string sign(std::string_view data) const {
    std::string sig(crypto_sign_BYTES, '\0');
    // The length output may be null because a detached signature fills crypto_sign_BYTES, the size
    // sig already has.
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    return sig;
  }
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
};

// A zip archive holding the entries in the order given.
std::string makeZip(const TempDir& dir,
                    const std::vector<std::pair<std::string, std::string>>& entries) {
  // The name is fixed, so a second call with the same directory replaces the first archive.
  // Callers work with the returned bytes and not with this file.
  const std::string path = core::joinPath(dir.path(), "archive.zip");
  std::remove(path.c_str());
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, data] : entries) {
    // The final 0 leaves the buffer with the caller, and libzip reads it only in zip_close. The
    // loop therefore binds references into entries: a copy local to the loop body would be gone by
    // then.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    EXPECT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
  }
  if (entries.empty()) {
    // libzip writes no file for an empty archive: the bare end-of-directory record is one.
    zip_discard(z);
    // This is 22 bytes: the four-byte signature and 18 zero bytes, which set the entry counts, the
    // directory's size and offset, and the comment length to zero.
    return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  }
  // The archive reaches the disk only here, so the read has to follow. zip_close also frees z.
  EXPECT_EQ(zip_close(z), 0);
  return core::readFile(path).value_or("");
}

// A one-entry zip whose headers (local and central) claim the entry unpacks to `declared` bytes.
std::string zipThatLies(const TempDir& dir, const std::string& data, std::uint32_t declared) {
  std::string zip = makeZip(dir, {{"vexa", data}});
  // Overwrites four bytes, counted from the first match of the signature, with declared in
  // little-endian order: 10 becomes 0a 00 00 00. The first match is the right header because there
  // is one entry; data whose packed form held the central signature would mislead the search.
  auto patch = [&](std::string_view signature, std::size_t offset) {
    std::size_t at = zip.find(signature);
    EXPECT_NE(at, std::string::npos);
    for (int i = 0; i < 4; ++i) zip[at + offset + i] = static_cast<char>(declared >> (8 * i));
  };
  patch(std::string_view("PK\x03\x04", 4), 22);  // local header: uncompressed size
  patch(std::string_view("PK\x01\x02", 4), 24);  // central directory: uncompressed size
  return zip;
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // Two digits for each of the 32 digest bytes and one place for the NUL, 65 in all. The NUL also
  // ends the conversion to std::string on return.
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// The manifest a release of `body` at `version` publishes.
std::string manifestOf(std::string_view body, std::string_view version = "9.0.0") {
  // The header has to be the first line, as a signed text that starts otherwise is refused. The
  // text ends in a newline so that further lines, and last the signature line, can simply be
  // appended.
  return "vexa-update-manifest 1\nversion " + std::string(version) + "\nsha256 " + sha256Hex(body) +
         "\n";
}

// An installed executable of version 1.0.0, a download server, the update key in the
// environment and fakes for the service manager and the restart. TMPDIR is private so that
// leftovers show. Besides what publish() adds, the server streams an endless body at /endless
// and one byte every 20 ms at /trickle.
class UpdateWorld {
 public:
  UpdateWorld()
      : server([this](httplib::Server& s) { streamedRoutes(s); }),
        key_env_("VT_UPDATE_PUBLIC_KEY", keys.publicBase64()),
        tmp_env_("TMPDIR", tmp.path()) {
    // The tests tell a replaced executable from an untouched one by this content, and expect mode
    // 0755 again after the replacement.
    exe = install.file("bin/vexa", "old build", 0755);
    options.executable = exe;
    options.builtinPublicKey = "";
    options.currentVersion = "1.0.0";
    // Records the call instead of replacing the test process, and returns exec_result, which
    // counts as success until a test assigns an error to it.
    options.execRestart = [this](const std::string& path, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env) -> core::Result<void> {
      execs.push_back({path, args, env});
      return exec_result;
    };
    // Only notes the status, so unlike a real exit it returns, and updateFromDownload goes on to
    // return to the test.
    options.exitProcess = [this](int status) { exits.push_back(status); };
  }
  // Ends the streamed answers while every member still exists; the server is destroyed after this
  // body, and its handlers would otherwise go on producing data.
  ~UpdateWorld() { release.Cancel(); }

  // The manifest signed with the world's key, as served.
  std::string sign(const std::string& manifest) const {
    // The signature covers exactly the text passed in, without its own line. Lines meant to be
    // signed must therefore be in manifest before the call.
    return manifest + "signature " + base64(keys.sign(manifest)) + "\n";
  }

  // Serves body at path, and at path.sig the signed manifest given, else that of body.
  void publish(const std::string& path, const std::string& body, const std::string& type,
               std::optional<std::string> signedManifest = std::nullopt) {
    // The handler runs after publish has returned, so it captures body and type by copy.
    server.On("GET", path, [=](const testing::FakeRequest&) {
      return FakeResponse{200, body, type};
    });
    // Without a given manifest the body gets a matching one at version 9.0.0, which is newer than
    // the world's 1.0.0, so a plain publish is an update that is accepted.
    const std::string sig = signedManifest.value_or(sign(manifestOf(body)));
    server.On("GET", path + ".sig", [=](const testing::FakeRequest&) {
      return FakeResponse{200, sig, "text/plain"};
    });
  }

  // The placeholder differs from both the old and the new content, so a lost executable fails
  // either comparison.
  std::string installed() const { return core::readFile(exe).value_or("<missing>"); }
  bool tempIsEmpty() const { return std::filesystem::is_empty(tmp.path()); }
  std::size_t downloadRequests(const std::string& path) const {
    return server.requests("GET", path).size();
  }

  struct Exec {
    std::string path;
    std::vector<std::string> args, env;
  };
  // Members are built in this order and destroyed in reverse. The server comes after release and
  // the counters because its streaming handlers use them, so it is gone before they are.
  KeyPair keys;
  // The archives that tests build go to scratch, not to tmp, because tmp must hold nothing but
  // what the update itself leaves behind.
  TempDir install, tmp, scratch;
  FakeSystemd systemd;
  core::Context release;  // ends the streamed answers
  // Counted on the server's threads while the test reads it, hence atomic, as is the counter
  // below.
  std::atomic<int> endless_chunks{0};
  std::atomic<int> trickles{0};  // downloads of /trickle begun
  FakeServer server;
  std::string exe;
  UpdateOptions options;
  std::vector<Exec> execs;
  std::vector<int> exits;
  core::Result<void> exec_result;

 private:
  // These routes go straight to httplib because a FakeResponse carries a whole body at once, while
  // these answers must go on until the client or release ends them.
  void streamedRoutes(httplib::Server& s) {
    s.Get("/endless", [this](const httplib::Request&, httplib::Response& w) {
      w.set_chunked_content_provider(
          "application/octet-stream", [this](size_t, httplib::DataSink& sink) {
            static const std::string chunk(4096, 'e');
            ++endless_chunks;
            // A false result ends the answer, either because the world is being torn down or
            // because the client has closed the connection.
            return !release.Done() && sink.write(chunk.data(), chunk.size());
          });
    });
    s.Get("/trickle", [this](const httplib::Request&, httplib::Response& w) {
      ++trickles;
      w.set_chunked_content_provider("application/octet-stream",
                                     [this](size_t, httplib::DataSink& sink) {
                                       // One byte per 20 ms is at most 50 bytes a second, far
                                       // below the 1000 bytes a second that one test sets as its
                                       // floor. The sleep returns false once release is cancelled,
                                       // which ends the answer.
                                       return release.SleepFor(20ms) && sink.write("t", 1);
                                     });
    });
  }

  // Declared last, so both are built after keys and tmp, whose values they put into the
  // environment.
  ScopedEnv key_env_, tmp_env_;
};

// Reads the arguments this test process was started with, to compare with those handed to exec.
// Each ends in a NUL in /proc/self/cmdline, so "a", NUL, NUL, "b", NUL gives three arguments, the
// middle one empty.
std::vector<std::string> ownArguments() {
  std::vector<std::string> args;
  std::string cmdline = core::readFile("/proc/self/cmdline").value_or("");
  std::size_t start = 0;
  while (start < cmdline.size()) {
    std::size_t end = cmdline.find('\0', start);
    args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Each case runs in a world of its own with no service unit installed, so the update must take the
// exec path: one recorded exec, no exit and no systemctl call.
TEST(UpdateFromDownload, InstallsASignedBuildAndExecsItWithTheSameArguments) {
  struct Case {
    const char* name;
    std::string path;
    std::string type;
    bool zipped;
    std::string version = "9.0.0";
    std::string extra_lines;                // manifest lines a newer release may add
    std::string entry = "dist/linux/vexa";  // the first entry's name in a zip
  };
  const Case cases[] = {
      {"bare executable", "/dl/vexa", "application/octet-stream", false},
      {"newer by a numeric compare, extra manifest lines", "/dl/vexa", "application/octet-stream",
       false, "v1.0.10", "commit abcdef1\nnotes later\n"},
      {"zip by content type", "/dl/vexa-latest", "application/zip", true},
      {"zip by upper-case URL", "/dl/VEXA.ZIP", "application/octet-stream", true},
      {"zip by its first bytes", "/dl/build", "application/octet-stream", true},
      {"zip entry named like the download", "/dl/vexa.zip", "", true, "9.0.0", "", "download.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateWorld w;
    // Set in this process only to be found again in the environment passed to exec, which shows
    // that the variables are handed on.
    ScopedEnv marker("VEXA_UPDATE_TEST_MARKER", "kept");
    // The later zip entries have other contents, so installing anything but the first one fails
    // the check. In the bare build the \x7f has a literal of its own because E is a hex digit and
    // would be read as part of the escape; the 14 bytes are that one and the 13 that follow.
    const std::string body =
        c.zipped
            ? makeZip(w.scratch,
                      {{c.entry, "new build"}, {"README.md", "readme"}, {"vexa", "second entry"}})
            : std::string(
                  "\x7f"
                  "ELF new build",
                  14);
    // Against 1.0.9 the version v1.0.10 is newer, since 10 is more than 9, although "1.0.10" sorts
    // before "1.0.9" as text.
    w.options.currentVersion = "1.0.9";
    // The extra lines are joined on before signing, so the signature covers them and the update
    // has to pass over names it does not use.
    w.publish(c.path, body, c.type, w.sign(manifestOf(body, c.version) + c.extra_lines));
    ConsoleCapture console;

    const std::string url = w.server.url() + c.path;
    auto ok = updateFromDownload(url, w.options);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();

    EXPECT_EQ(w.installed(), c.zipped ? "new build" : body);
    struct stat st {};
    ASSERT_EQ(::stat(w.exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // No half-finished copy may remain beside the executable under this name.
    EXPECT_FALSE(core::pathExists(w.exe + ".new"));
    EXPECT_TRUE(w.tempIsEmpty());
    EXPECT_EQ(console.out(), "Updated from " + url + ". Restarting...\n");
    ASSERT_EQ(w.execs.size(), 1u);
    EXPECT_EQ(w.execs[0].path, w.exe);
    EXPECT_EQ(w.execs[0].args, ownArguments());
    EXPECT_NE(std::ranges::find(w.execs[0].env, "VEXA_UPDATE_TEST_MARKER=kept"),
              w.execs[0].env.end());
    EXPECT_TRUE(w.exits.empty());
    EXPECT_EQ(w.systemd.log(), "");
  }
}

// With a unit installed, systemctl restarts the new build and this process exits with 0 instead of
// calling exec. The file is replaced before the restart, so when the restart fails the new build
// is already in place, the error is returned and no exit follows.
TEST(UpdateFromDownload, RestartsTheInstalledServiceInsteadOfExec) {
  for (bool restart_fails : {false, true}) {
    SCOPED_TRACE(restart_fails ? "restart fails" : "restart succeeds");
    UpdateWorld w;
    w.systemd.installUnit();
    if (restart_fails) w.systemd.failOn("restart");
    w.publish("/vexa", "new build", "application/octet-stream");
    ConsoleCapture console;
    auto ok = updateFromDownload(w.server.url() + "/vexa", w.options);
    EXPECT_EQ(w.installed(), "new build");
    EXPECT_EQ(w.systemd.log(), "systemctl --user restart vexa.service\n");
    EXPECT_TRUE(w.execs.empty());
    if (restart_fails) {
      ASSERT_FALSE(ok.has_value());
      EXPECT_EQ(ok.error().message(), "service restart failed: exit status 1");
      EXPECT_TRUE(w.exits.empty());
    } else {
      ASSERT_TRUE(ok.has_value()) << ok.error().message();
      EXPECT_EQ(w.exits, std::vector<int>{0});
    }
  }
}

// Each case gives one reason for refusal, and together they fix the order of the checks: the key,
// the manifest's download, signature and contents, the version, then the body, its digest, and the
// zip last. Whatever the reason, the old build, an empty TMPDIR and silence on standard output
// must remain.
TEST(UpdateFromDownload, RefusesWithoutChangingTheInstalledExecutable) {
  // Signs the right manifest with the wrong key, so that only the key is at fault.
  KeyPair stranger;
  const std::string build = "new build";
  struct Case {
    const char* name;
    // Runs after the world is built and before the update, so it may replace routes, options or
    // environment variables that the world has set.
    std::function<void(UpdateWorld&)> arrange;
    std::string want_error;  // a prefix when it ends with "…"
    bool downloads = false;  // whether the download itself may be requested
  };
  const std::vector<Case> cases = {
      {"download not found",
       [&](UpdateWorld& w) {
         w.publish("/vexa", build, "application/octet-stream");
         // Replaces the answer for the body alone. The manifest published above stays valid, so
         // the update gets as far as requesting the download.
         w.server.On("GET", "/vexa", [](const testing::FakeRequest&) {
           return FakeResponse{404, "", "text/plain"};
         });
       },
       "download update: unexpected status 404 Not Found", true},
      {"manifest not found",
       [&](UpdateWorld& w) {
         // Only the body gets a route, so the server itself answers 404 for /vexa.sig. The
         // reference to build is good because build outlives each case's world.
         w.server.On("GET", "/vexa", [&](const testing::FakeRequest&) {
           return FakeResponse{200, build, "application/octet-stream"};
         });
       },
       "verify update: download signature: unexpected status 404 Not Found"},
      {"manifest over its cap",
       [&](UpdateWorld& w) {
         // The padding is part of the signed text, so the signature matches and only the size can
         // cause the refusal.
         w.publish("/vexa", build, "", w.sign(manifestOf(build) + std::string(5000, '#') + "\n"));
       },
       "verify update: download signature: Get \"…"},
      {"signature of another manifest",
       [&](UpdateWorld& w) {
         w.publish("/vexa", build, "",
                   manifestOf(build) + "signature " + base64(w.keys.sign(manifestOf("other"))));
       },
       "verify update: signature does not match the manifest"},
      {"signature by another key",
       [&](UpdateWorld& w) {
         w.publish("/vexa", build, "",
                   manifestOf(build) + "signature " + base64(stranger.sign(manifestOf(build))));
       },
       "verify update: signature does not match the manifest"},
      {"signature of the wrong size",
       [&](UpdateWorld& w) {
         w.publish("/vexa", build, "", manifestOf(build) + "signature c2hvcnQ=\n");
       },
       "verify update: signature is neither 64 bytes nor their base64"},
      {"a bare signature of the download, no manifest",
       [&](UpdateWorld& w) { w.publish("/vexa", build, "", w.keys.sign(build)); },
       "verify update: manifest has no signature line at its end"},
      {"signed text that is no manifest",
       [&](UpdateWorld& w) { w.publish("/vexa", build, "", w.sign("version 9.0.0\n")); },
       "verify update: manifest does not start with \"vexa-update-manifest 1\""},
      {"manifest without a digest",
       [&](UpdateWorld& w) {
         w.publish("/vexa", build, "", w.sign("vexa-update-manifest 1\nversion 9.0.0\n"));
       },
       "verify update: manifest names no sha256 of 64 hex digits"},
      {"manifest naming its version twice",
       [&](UpdateWorld& w) {
         // The second version line is added before signing, and both versions are newer than the
         // running one, so the repetition alone must be refused.
         w.publish("/vexa", build, "", w.sign(manifestOf(build) + "version 9.0.1\n"));
       },
       "verify update: manifest names version twice"},
      {"the running version",
       [&](UpdateWorld& w) { w.publish("/vexa", build, "", w.sign(manifestOf(build, "1.0.0"))); },
       "verify update: version 1.0.0 is not newer than the running 1.0.0; refusing it"},
      {"an older version, newer as text",
       [&](UpdateWorld& w) {
         // As text "0.9.12" sorts after "0.10.0" because 9 is greater than 1. By number the second
         // part decides the other way, 9 against 10.
         w.options.currentVersion = "0.10.0";
         w.publish("/vexa", build, "", w.sign(manifestOf(build, "0.9.12")));
       },
       "verify update: version 0.9.12 is not newer than the running 0.10.0; refusing it"},
      {"download other than the signed one",
       [&](UpdateWorld& w) { w.publish("/vexa", build, "", w.sign(manifestOf("other build"))); },
       "verify update: SHA-256 of the download " + sha256Hex(build) +
           " is not the one the signed manifest names",
       true},
      {"no key configured",
       [&](UpdateWorld& w) {
         w.publish("/vexa", build, "application/octet-stream");
         ::unsetenv("VT_UPDATE_PUBLIC_KEY");
       },
       "verify update: no update signing key is configured…"},
      {"key that is not one",
       [&](UpdateWorld& w) {
         w.publish("/vexa", build, "application/octet-stream");
         ::setenv("VT_UPDATE_PUBLIC_KEY", "bm90IGEga2V5", 1);
       },
       "verify update: update public key is not the base64 of a 32-byte ed25519 key"},
      {"download over its cap",
       [&](UpdateWorld& w) {
         // The default manifest matches these 5000 bytes, so the cap of 1000 is all that stops
         // them.
         w.publish("/vexa", std::string(5000, 'x'), "application/octet-stream");
         w.options.maxDownloadBytes = 1000;
       },
       "download update: Get \"…", true},
      {"empty zip archive",
       [](UpdateWorld& w) { w.publish("/vexa", makeZip(w.scratch, {}), "application/zip"); },
       "zip archive is empty", true},
      {"broken zip archive",
       [](UpdateWorld& w) {
         // The content type says nothing of a zip, so the first four bytes have to mark it as one.
         // The manifest matches the body, which lets the update get as far as opening the archive.
         w.publish("/vexa", std::string("PK\x03\x04", 4) + "garbage", "application/octet-stream");
       },
       "open zip: …", true},
      {"broken zip archive, not the signed one: never opened",
       [](UpdateWorld& w) {
         // The same broken bytes under a manifest for another build: a digest error instead of
         // "open zip: " shows that the digest is compared before the archive is opened.
         w.publish("/vexa", std::string("PK\x03\x04", 4) + "garbage", "application/zip",
                   w.sign(manifestOf("other build")));
       },
       "verify update: SHA-256 of the download …", true},
      {"zip entry declaring more than the cap",
       [](UpdateWorld& w) {
         // The zeros pack into little, but the headers state the full 100000 bytes, so the entry
         // can be refused by its declared size against the cap of 1000.
         w.publish("/vexa", makeZip(w.scratch, {{"vexa", std::string(100000, '\0')}}),
                   "application/zip");
         w.options.maxUnpackedBytes = 1000;
       },
       "zip entry \"vexa\" is larger than 1000 bytes", true},
      {"zip entry unpacking to more than it declares",
       [](UpdateWorld& w) {
         // The headers claim 10 bytes, which passes the cap of 1000. Only counting the bytes as
         // they are unpacked can find that there are more.
         w.publish("/vexa", zipThatLies(w.scratch, std::string(100000, '\0'), 10),
                   "application/zip");
         w.options.maxUnpackedBytes = 1000;
       },
       "zip entry \"vexa\" is larger than 1000 bytes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateWorld w;
    c.arrange(w);
    ConsoleCapture console;
    auto ok = updateFromDownload(w.server.url() + "/vexa", w.options);
    ASSERT_FALSE(ok.has_value());
    if (c.want_error.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so three are cut off to leave the prefix.
      const std::string prefix = c.want_error.substr(0, c.want_error.size() - 3);
      EXPECT_TRUE(ok.error().message().starts_with(prefix)) << ok.error().message();
    } else {
      EXPECT_EQ(ok.error().message(), c.want_error);
    }
    // Checked only for cases that must fail before the body is asked for. Where downloads is true,
    // the number of requests is left open.
    if (!c.downloads) {
      EXPECT_EQ(w.downloadRequests("/vexa"), 0u);
    }
    EXPECT_EQ(w.installed(), "old build");
    EXPECT_FALSE(core::pathExists(w.exe + ".new"));
    EXPECT_TRUE(w.tempIsEmpty());
    EXPECT_TRUE(w.execs.empty());
    EXPECT_EQ(console.out(), "");
  }
}

// Without a key nothing at all is asked of the server: not the manifest, not the download.
TEST(UpdateFromDownload, WithoutAKeyNothingIsRequested) {
  UpdateWorld w;
  w.publish("/vexa", "new build", "application/octet-stream");
  // Declared after w, so it hides the world's key during the update and is destroyed before the
  // world's own setting of the same variable.
  ScopedEnv no_key("VT_UPDATE_PUBLIC_KEY", std::nullopt);
  auto ok = updateFromDownload(w.server.url() + "/vexa", w.options);
  ASSERT_FALSE(ok.has_value());
  EXPECT_TRUE(w.server.requests().empty());
  EXPECT_TRUE(w.tempIsEmpty());
}

// A body past the cap, a trickle and a cancel each end the download early, and the temporary
// directory goes with it.
TEST(UpdateFromDownload, AStreamedDownloadEndsAtItsLimits) {
  struct Case {
    const char* name;
    std::string path;
    std::function<void(UpdateWorld&)> arrange;
    std::string want_error;  // after `download update: Get "URL": `
  };
  const std::vector<Case> cases = {
      {"endless body past the cap", "/endless",
       [](UpdateWorld& w) { w.options.maxDownloadBytes = 10000; },
       "response body exceeds the limit of 10000 bytes"},
      {"a trickle under the speed floor", "/trickle",
       [](UpdateWorld& w) { w.options.lowSpeed = {.bytes_per_second = 1000, .period = 100ms}; },
       "transfer slower than 1000 bytes/s for 100ms"},
      {"a trickle past the whole limit", "/trickle",
       [](UpdateWorld& w) {
         // Switches off the speed floor, so that the limit of 200 ms on the whole download is what
         // ends the trickle.
         w.options.lowSpeed = {};
         w.options.downloadTimeout = 200ms;
       },
       "…(Client.Timeout exceeded)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateWorld w;
    // Called for the manifest at path.sig. The path itself is still answered by the streamed route
    // registered when the world was built. The digest belongs to other text, which does not matter
    // because the body never completes and is not compared.
    w.publish(c.path, "", "", w.sign(manifestOf("unreachable")));
    c.arrange(w);
    const std::string url = w.server.url() + c.path;
    auto ok = updateFromDownload(url, w.options);
    ASSERT_FALSE(ok.has_value());
    const std::string prefix = "download update: Get \"" + url + "\": ";
    const std::string& got = ok.error().message();
    // Here the ellipsis stands in front, so the text after its three bytes is compared with the
    // end of the message.
    if (c.want_error.starts_with("…")) {
      EXPECT_TRUE(got.starts_with(prefix) && got.ends_with(c.want_error.substr(3))) << got;
    } else {
      EXPECT_EQ(got, prefix + c.want_error);
    }
    EXPECT_TRUE(w.tempIsEmpty());
    EXPECT_EQ(w.installed(), "old build");
    // A cap of 10000 bytes is passed in the third chunk of 4096. The bound of 100 chunks, about
    // 400 KB, leaves room for what the socket buffers take in before the server notices the closed
    // connection.
    EXPECT_LT(w.endless_chunks.load(), 100);  // cut off near the cap, not read to the end
  }
}

TEST(UpdateFromDownload, ACancelEndsATricklingDownloadPromptly) {
  UpdateWorld w;
  w.publish("/trickle", "", "", w.sign(manifestOf("unreachable")));
  // Without a speed floor the slow transfer is allowed to go on, so the cancel is what ends it.
  w.options.lowSpeed = {};
  core::Context worker;
  w.options.ctx = worker;
  std::optional<core::Result<void>> result;
  // The thread is declared after worker and result, so it is joined before they are destroyed. The
  // test reads result only after the join, which makes the plain variable enough.
  std::jthread update([&] { result = updateFromDownload(w.server.url() + "/trickle", w.options); });
  // Waits until the server has begun the answer, so the cancel meets a transfer under way and not
  // one that has yet to start.
  ASSERT_TRUE(testing::waitFor([&] { return w.trickles.load() > 0; }));
  const auto cancelled_at = core::SteadyClock::now();
  worker.Cancel();
  update.join();
  EXPECT_LT(core::SteadyClock::now() - cancelled_at, 2s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind(), core::ErrorKind::Cancelled);
  EXPECT_TRUE(result->error().message().starts_with("download update: Get \""))
      << result->error().message();
  EXPECT_TRUE(w.tempIsEmpty());
}

// The replacement comes before the exec and is not undone when the exec fails: the caller gets the
// error while the new build stays installed.
TEST(UpdateFromDownload, AFailedExecIsReportedAfterTheReplacement) {
  UpdateWorld w;
  w.publish("/vexa", "new build", "application/octet-stream");
  w.exec_result = core::fail("exec format error");
  ConsoleCapture console;
  auto ok = updateFromDownload(w.server.url() + "/vexa", w.options);
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().message(), "restart failed: exec format error");
  EXPECT_EQ(w.installed(), "new build");
}

// Makes the real execve call. It returns only on failure, so a path that does not exist lets the
// test process carry on and read the reason.
TEST(ExecRestartImpl, GivesTheReasonWhenExecFails) {
  auto ok = execRestartImpl("/nonexistent/vexa", {"vexa"}, {});
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().message(), "execve /nonexistent/vexa: No such file or directory");
}

// Any one of the three signs is enough. The cases that match by type or by URL use the ELF file,
// so its contents cannot be what makes them true; the signature case has a neutral type and URL.
TEST(IsZipDownload, ContentTypeThenURLThenFirstBytes) {
  TempDir dir;
  const std::string zip = dir.file("zip", std::string("PK\x03\x04rest", 8));
  const std::string elf = dir.file("elf",
                                   "\x7f"
                                   "ELF");
  // Three bytes, one short of the signature: a file that ends early must count as no match.
  const std::string short_pk = dir.file("short", "PK\x03");
  struct Case {
    const char* name;
    std::string type, path, url;
    bool want;
  };
  const Case cases[] = {
      {"zip type", " Application/ZIP; charset=binary ", elf, "http://h/x", true},
      {"windows zip type", "application/x-zip-compressed", elf, "http://h/x", true},
      {"upper-case URL suffix", "application/octet-stream", elf, " http://h/VEXA.ZIP ", true},
      {"zip signature", "application/octet-stream", zip, "http://h/x", true},
      {"bare executable", "application/octet-stream", elf, "http://h/x", false},
      {"fewer than four bytes", "", short_pk, "http://h/x", false},
      {"missing file", "", dir.path() + "/none", "http://h/x", false},
      {"zip only in the query", "", elf, "http://h/x?name=a.zip&v=1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is a plain bool, so a file that cannot be read gives false and no error.
    EXPECT_EQ(isZipDownload(c.type, c.path, c.url), c.want);
  }
}

// The first entry is taken whatever its name, and its directories are dropped: bin/sub/vexa-linux
// is written as vexa-linux directly in the output directory. The later entry named vexa does not
// win by its name.
TEST(ExtractSingleBinaryFromZip, FirstEntryByItsBaseName) {
  TempDir dir, out;
  const std::string zip =
      dir.file("a.zip", makeZip(dir, {{"bin/sub/vexa-linux", "first"}, {"vexa", "second"}}));
  auto path = extractSingleBinaryFromZip(zip, out.path());
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, core::joinPath(out.path(), "vexa-linux"));
  EXPECT_EQ(core::readFile(*path).value_or(""), "first");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto missing = extractSingleBinaryFromZip(dir.path() + "/none.zip", out.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("open zip: ")) << missing.error().message();
}

TEST(CopyFile, ModesAndErrors) {
  TempDir dir;
  const std::string src = dir.file("src", "payload");
  ASSERT_TRUE(copyFile(src, dir.path() + "/dst", 0750).has_value());
  EXPECT_EQ(core::readFile(dir.path() + "/dst").value_or(""), "payload");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~static_cast<unsigned>(::umask(::umask(0))));

  // A shorter copy over a longer file leaves nothing of the old content.
  (void)dir.file("long", "a much longer old content");
  ASSERT_TRUE(copyFile(src, dir.path() + "/long", 0644).has_value());
  EXPECT_EQ(core::readFile(dir.path() + "/long").value_or(""), "payload");

  // The wording tells which side failed: a missing source gives a bare "open" with its path, while
  // a destination that cannot be opened is introduced by "open destination file: ".
  auto no_source = copyFile(dir.path() + "/none", dir.path() + "/x", 0644);
  ASSERT_FALSE(no_source.has_value());
  EXPECT_EQ(no_source.error().message(), "open " + dir.path() + "/none: No such file or directory");
  auto no_dir = copyFile(src, dir.path() + "/no/such/dir", 0644);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_TRUE(no_dir.error().message().starts_with("open destination file: "))
      << no_dir.error().message();
  // The reader yields a byte count or an error. An error in the middle of the copy is returned
  // with its own text behind "copy destination file: ".
  auto bad_reader = copyReaderToFile(
      [](char*, std::size_t) -> core::Result<std::size_t> { return core::fail("reset"); },
      dir.path() + "/y", 0644);
  ASSERT_FALSE(bad_reader.has_value());
  EXPECT_EQ(bad_reader.error().message(), "copy destination file: reset");
}

// The release recipe of the README, run as written: the manifest it signs is accepted.
TEST(VerifyUpdateManifest, AcceptsTheReleaseRecipe) {
  // The recipe needs these programs, so a machine without one of them skips the test instead of
  // failing it.
  for (const char* tool : {"openssl", "sha256sum", "base64", "tail"}) {
    if (!core::lookPath(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  TempDir dir;
  (void)dir.file("vexa.zip", "release bytes");
  // clang-format off
  const std::string recipe = R"sh(
openssl genpkey -algorithm ed25519 -out key.pem
openssl pkey -in key.pem -pubout -outform DER | tail -c 32 | base64 > public.txt
printf 'vexa-update-manifest 1\nversion %s\nsha256 %s\n' 0.2.0 \
  "$(sha256sum vexa.zip | cut -d' ' -f1)" > manifest
openssl pkeyutl -sign -rawin -inkey key.pem -in manifest -out manifest.sig
{ cat manifest; printf 'signature %s\n' "$(base64 -w0 manifest.sig)"; } > vexa.zip.sig
)sh";
  // clang-format on
  auto res = core::runProcess(core::Context(),
                              {.program = "sh", .args = {"-euc", recipe}, .dir = dir.path()});
  // With -e and -u the script stops at a failing command or an unset variable, so such a step
  // shows here with the script's output and not later as a signature that does not match.
  ASSERT_TRUE(res && res->ok()) << (res ? res->output : res.error().message());
  // The base64 tool ends its output with a newline, so the verifier has to accept a key with white
  // space after it.
  const std::string key = core::readFile(dir.path() + "/public.txt").value_or("");
  const std::string signed_manifest = core::readFile(dir.path() + "/vexa.zip.sig").value_or("");
  auto manifest = verifyUpdateManifest(signed_manifest, key);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
  EXPECT_EQ(manifest->version, "0.2.0");
  EXPECT_EQ(manifest->sha256, sha256Hex("release bytes"));

  std::string altered = signed_manifest;
  // The first match is in the version line. The replacement has the same length and leaves the
  // signature line alone, so one changed digit is all that the signature must catch.
  altered.replace(altered.find("0.2.0"), 5, "0.2.1");
  EXPECT_FALSE(verifyUpdateManifest(altered, key).has_value());
}

// An empty result means that the texts cannot be compared, which callers must keep apart from
// equal. It is expected for a suffix, an empty part, a sign, an empty text and a part too large
// for 64 bits.
TEST(CompareVersions, NumericallyByDottedPart) {
  struct Case {
    const char* name;
    std::string a, b;
    std::optional<std::strong_ordering> want;
  };
  const Case cases[] = {
      {"a part of two digits", "0.10.0", "0.9.1", std::strong_ordering::greater},
      {"missing parts are zero", "1.2", "1.2.0", std::strong_ordering::equal},
      {"a leading v", "v1.3.0", "1.2.9", std::strong_ordering::greater},
      {"older", "1.2.3", "1.2.4", std::strong_ordering::less},
      {"leading zeros", "1.02", "1.2", std::strong_ordering::equal},
      {"a suffix", "1.2.3-rc1", "1.2.3", std::nullopt},
      {"an empty part", "1..2", "1.2", std::nullopt},
      {"a sign", "1.-2", "1.2", std::nullopt},
      {"empty", "", "1", std::nullopt},
      {"past 64 bits", "1.99999999999999999999", "1.2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compareVersions(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace vexa::setup
