#include "setup/updater.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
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

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

struct KeyPair {
  KeyPair() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
  }
  std::string publicBase64() const {
    return base64({reinterpret_cast<const char*>(pk), sizeof pk});
  }
  std::string sign(std::string_view data) const {
    std::string sig(crypto_sign_BYTES, '\0');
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
  const std::string path = core::joinPath(dir.path(), "archive.zip");
  std::remove(path.c_str());
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, data] : entries) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    EXPECT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
  }
  if (entries.empty()) {
    // libzip writes no file for an empty archive: the bare end-of-directory record is one.
    zip_discard(z);
    return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  }
  EXPECT_EQ(zip_close(z), 0);
  return core::readFile(path).value_or("");
}

// An installed executable, a download server, the update key in the environment and fakes for
// the service manager and the restart. TMPDIR is private so that leftovers show.
class UpdateWorld {
 public:
  UpdateWorld()
      : key_env_("VT_UPDATE_PUBLIC_KEY", keys.publicBase64()), tmp_env_("TMPDIR", tmp.path()) {
    exe = install.file("bin/vexa", "old build", 0755);
    options.executable = exe;
    options.builtinPublicKey = "";
    options.execRestart = [this](const std::string& path, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env) -> core::Result<void> {
      execs.push_back({path, args, env});
      return exec_result;
    };
    options.exitProcess = [this](int status) { exits.push_back(status); };
  }

  // Serves body at path, and its signature (as given, or made with the world's key) at path.sig.
  void publish(const std::string& path, const std::string& body, const std::string& type,
               std::optional<std::string> signature = std::nullopt) {
    server.On("GET", path, [=](const testing::FakeRequest&) {
      return FakeResponse{200, body, type};
    });
    const std::string sig = signature.value_or(keys.sign(body));
    server.On("GET", path + ".sig", [=](const testing::FakeRequest&) {
      return FakeResponse{200, sig, "application/octet-stream"};
    });
  }

  std::string installed() const { return core::readFile(exe).value_or("<missing>"); }
  bool tempIsEmpty() const { return std::filesystem::is_empty(tmp.path()); }

  struct Exec {
    std::string path;
    std::vector<std::string> args, env;
  };
  KeyPair keys;
  TempDir install, tmp, scratch;
  FakeSystemd systemd;
  FakeServer server;
  std::string exe;
  UpdateOptions options;
  std::vector<Exec> execs;
  std::vector<int> exits;
  core::Result<void> exec_result;

 private:
  ScopedEnv key_env_, tmp_env_;
};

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

TEST(UpdateFromDownload, InstallsASignedBuildAndExecsItWithTheSameArguments) {
  struct Case {
    const char* name;
    std::string path;
    std::string type;
    bool zipped;
    bool base64_signature;
    std::string entry = "dist/linux/vexa";  // the first entry's name in a zip
  };
  const Case cases[] = {
      {"bare executable", "/dl/vexa", "application/octet-stream", false, false},
      {"bare executable, base64 signature", "/dl/vexa", "application/octet-stream", false, true},
      {"zip by content type", "/dl/vexa-latest", "application/zip", true, false},
      {"zip by upper-case URL", "/dl/VEXA.ZIP", "application/octet-stream", true, false},
      {"zip by its first bytes", "/dl/build", "application/octet-stream", true, false},
      {"zip entry named like the download", "/dl/vexa.zip", "", true, false, "download.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateWorld w;
    ScopedEnv marker("VEXA_UPDATE_TEST_MARKER", "kept");
    const std::string body =
        c.zipped
            ? makeZip(w.scratch,
                      {{c.entry, "new build"}, {"README.md", "readme"}, {"vexa", "second entry"}})
            : std::string(
                  "\x7f"
                  "ELF new build",
                  14);
    std::string sig = w.keys.sign(body);
    if (c.base64_signature) sig = base64(sig) + "\n";
    w.publish(c.path, body, c.type, sig);
    ConsoleCapture console;

    const std::string url = w.server.url() + c.path;
    auto ok = updateFromDownload(url, w.options);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();

    EXPECT_EQ(w.installed(), c.zipped ? "new build" : body);
    struct stat st {};
    ASSERT_EQ(::stat(w.exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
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

TEST(UpdateFromDownload, RefusesWithoutChangingTheInstalledExecutable) {
  KeyPair stranger;
  struct Case {
    const char* name;
    std::function<void(UpdateWorld&)> arrange;
    std::string want_error;  // a prefix when it ends with "…"
  };
  const std::vector<Case> cases = {
      {"download not found", [](UpdateWorld&) {},
       "download update: unexpected status 404 Not Found"},
      {"signature not found",
       [](UpdateWorld& w) {
         w.server.On("GET", "/vexa", [](const testing::FakeRequest&) {
           return FakeResponse{200, "new build", "application/octet-stream"};
         });
       },
       "verify update: download signature: unexpected status 404 Not Found"},
      {"signature of other bytes",
       [](UpdateWorld& w) {
         w.publish("/vexa", "new build", "application/octet-stream", w.keys.sign("other build"));
       },
       "verify update: signature does not match the download"},
      {"signature by another key",
       [&](UpdateWorld& w) {
         w.publish("/vexa", "new build", "application/octet-stream", stranger.sign("new build"));
       },
       "verify update: signature does not match the download"},
      {"signature of the wrong size",
       [](UpdateWorld& w) {
         w.publish("/vexa", "new build", "application/octet-stream", "c2hvcnQ=");
       },
       "verify update: signature is neither 64 bytes nor their base64"},
      {"no key configured",
       [](UpdateWorld& w) {
         w.publish("/vexa", "new build", "application/octet-stream");
         ::unsetenv("VT_UPDATE_PUBLIC_KEY");
       },
       "verify update: no update signing key is configured…"},
      {"key that is not one",
       [](UpdateWorld& w) {
         w.publish("/vexa", "new build", "application/octet-stream");
         ::setenv("VT_UPDATE_PUBLIC_KEY", "bm90IGEga2V5", 1);
       },
       "verify update: update public key is not the base64 of a 32-byte ed25519 key"},
      {"empty zip archive",
       [](UpdateWorld& w) { w.publish("/vexa", makeZip(w.scratch, {}), "application/zip"); },
       "zip archive is empty"},
      {"broken zip archive",
       [](UpdateWorld& w) {
         w.publish("/vexa", std::string("PK\x03\x04", 4) + "garbage", "application/octet-stream");
       },
       "open zip: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateWorld w;
    c.arrange(w);
    ConsoleCapture console;
    auto ok = updateFromDownload(w.server.url() + "/vexa", w.options);
    ASSERT_FALSE(ok.has_value());
    if (c.want_error.ends_with("…")) {
      const std::string prefix = c.want_error.substr(0, c.want_error.size() - 3);
      EXPECT_TRUE(ok.error().message().starts_with(prefix)) << ok.error().message();
    } else {
      EXPECT_EQ(ok.error().message(), c.want_error);
    }
    EXPECT_EQ(w.installed(), "old build");
    EXPECT_FALSE(core::pathExists(w.exe + ".new"));
    EXPECT_TRUE(w.tempIsEmpty());
    EXPECT_TRUE(w.execs.empty());
    EXPECT_EQ(console.out(), "");
  }
}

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

TEST(ExecRestartImpl, GivesTheReasonWhenExecFails) {
  auto ok = execRestartImpl("/nonexistent/vexa", {"vexa"}, {});
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().message(), "execve /nonexistent/vexa: No such file or directory");
}

TEST(IsZipDownload, ContentTypeThenURLThenFirstBytes) {
  TempDir dir;
  const std::string zip = dir.file("zip", std::string("PK\x03\x04rest", 8));
  const std::string elf = dir.file("elf",
                                   "\x7f"
                                   "ELF");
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
    EXPECT_EQ(isZipDownload(c.type, c.path, c.url), c.want);
  }
}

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

  auto no_source = copyFile(dir.path() + "/none", dir.path() + "/x", 0644);
  ASSERT_FALSE(no_source.has_value());
  EXPECT_EQ(no_source.error().message(), "open " + dir.path() + "/none: No such file or directory");
  auto no_dir = copyFile(src, dir.path() + "/no/such/dir", 0644);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_TRUE(no_dir.error().message().starts_with("open destination file: "))
      << no_dir.error().message();
  auto bad_reader = copyReaderToFile(
      [](char*, std::size_t) -> core::Result<std::size_t> { return core::fail("reset"); },
      dir.path() + "/y", 0644);
  ASSERT_FALSE(bad_reader.has_value());
  EXPECT_EQ(bad_reader.error().message(), "copy destination file: reset");
}

// The release recipe of the README with the openssl program: its signature and key are accepted.
TEST(VerifyUpdateSignature, AcceptsTheOpenSSLReleaseRecipe) {
  if (!core::lookPath("openssl")) GTEST_SKIP() << "openssl is not installed";
  TempDir dir;
  const std::string key = dir.path() + "/key.pem";
  const std::string file = dir.file("vexa.zip", "release bytes");
  auto run = [](std::vector<std::string> args) {
    auto res = core::runProcess(core::Context(), {.program = "openssl", .args = std::move(args)});
    EXPECT_TRUE(res && res->ok()) << (res ? res->output : res.error().message());
    return res ? res->output : std::string();
  };
  run({"genpkey", "-algorithm", "ed25519", "-out", key});
  run({"pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", file, "-out", file + ".sig"});
  const std::string der = run({"pkey", "-in", key, "-pubout", "-outform", "DER"});
  ASSERT_GE(der.size(), 32u);
  const std::string public_key = base64(der.substr(der.size() - 32));
  const std::string sig = core::readFile(file + ".sig").value_or("");
  EXPECT_TRUE(verifyUpdateSignature("release bytes", sig, public_key).has_value());
  EXPECT_FALSE(verifyUpdateSignature("release bytes!", sig, public_key).has_value());
}

}  // namespace
}  // namespace vexa::setup
