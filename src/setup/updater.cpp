#include "setup/updater.h"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/build_info.h"
#include "core/child_registry.h"
#include "core/console.h"
#include "core/files.h"
#include "core/http.h"
#include "core/text.h"
#include "core/url.h"
#include "setup/service.h"

extern char** environ;

namespace vexa::setup {

namespace {

constexpr std::size_t kCopyChunk = 64 * 1024;
// A signature file holds 64 bytes or their base64; anything much larger is not one.
constexpr std::size_t kMaxSignatureBytes = 4096;

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The temporary directory of one update and everything in it, removed on every return.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(std::string path) : path_(std::move(path)) {}
  ~ScopedTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and gives close's errno, or 0.
  int close() {
    int fd = std::exchange(fd_, -1);
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_;
};

core::Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(core::errnoError("write " + path, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Decodes standard base64 (white space ignored); nullopt when it is not base64.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \t\r\n", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The download URL with ".sig" appended to its path, the query and fragment kept after it.
std::string signatureURL(std::string_view url) {
  std::size_t cut = url.find_first_of("?#");
  if (cut == std::string_view::npos) return std::string(url) + ".sig";
  return std::string(url.substr(0, cut)) + ".sig" + std::string(url.substr(cut));
}

// The update key: VT_UPDATE_PUBLIC_KEY when set, else the built-in one.
core::Result<std::string> updatePublicKey(const UpdateOptions& options) {
  const char* env = std::getenv("VT_UPDATE_PUBLIC_KEY");
  std::string key = env != nullptr ? core::trim(env) : "";
  if (key.empty()) key = core::trim(options.builtinPublicKey.value_or(core::UpdatePublicKey));
  if (key.empty()) {
    return core::fail(
        "no update signing key is configured (set VT_UPDATE_PUBLIC_KEY to the base64 ed25519 "
        "public key of the release signer); refusing an unsigned update");
  }
  return key;
}

// Fetches the detached signature published beside the download.
core::Result<std::string> fetchSignature(const core::HttpClient& http, const core::Context& ctx,
                                         std::string_view downloadURL) {
  auto resp = http.Do(
      ctx,
      {.method = "GET", .url = signatureURL(downloadURL), .max_body_bytes = kMaxSignatureBytes});
  if (!resp) return core::failWrap("download signature", resp.error());
  if (resp->status != 200) {
    return core::fail("download signature: unexpected status " + resp->status_text);
  }
  return std::move(resp->body);
}

std::vector<std::string> processArguments(const std::string& fallback) {
  std::vector<std::string> args;
  auto cmdline = core::readFile("/proc/self/cmdline");
  if (cmdline) {
    std::string_view rest = *cmdline;
    while (!rest.empty()) {
      std::size_t end = rest.find('\0');
      args.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  if (args.empty()) args.push_back(fallback);
  return args;
}

std::vector<std::string> processEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace

core::Result<void> execRestartImpl(const std::string& path,
                                   const std::vector<std::string>& arguments,
                                   const std::vector<std::string>& environment) {
  std::vector<char*> argv, envp;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  core::consoleOut().flush();
  core::consoleErr().flush();
  // The new image knows nothing of the children started here, so they end first. It starts with
  // the default signal mask: it sets up its own signal handling as this one did.
  core::killChildGroups();
  sigset_t none, old;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &old);
  ::execve(path.c_str(), argv.data(), envp.data());
  const int err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return core::fail(core::errnoError("execve " + path, err));
}

core::Result<void> verifyUpdateSignature(std::string_view data, std::string_view signature,
                                         std::string_view publicKeyBase64) {
  if (sodium_init() < 0) return core::fail("cannot initialise libsodium");
  auto key = decodeBase64(core::trim(publicKeyBase64));
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) {
    return core::fail("update public key is not the base64 of a 32-byte ed25519 key");
  }
  std::string sig(signature);
  if (sig.size() != crypto_sign_BYTES) {
    auto decoded = decodeBase64(core::trim(signature));
    if (!decoded || decoded->size() != crypto_sign_BYTES) {
      return core::fail("signature is neither 64 bytes nor their base64");
    }
    sig = std::move(*decoded);
  }
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                  reinterpret_cast<const unsigned char*>(key->data())) != 0) {
    return core::fail("signature does not match the download");
  }
  return {};
}

bool isZipDownload(std::string_view contentType, const std::string& path,
                   std::string_view downloadURL) {
  const std::string type = lower(core::trim(contentType));
  if (type.find("application/zip") != std::string::npos ||
      type.find("application/x-zip-compressed") != std::string::npos) {
    return true;
  }
  if (lower(core::trim(downloadURL)).ends_with(".zip")) return true;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  char magic[4];
  std::size_t got = 0;
  while (got < sizeof magic) {
    ssize_t n = ::read(fd.get(), magic + got, sizeof magic - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return magic[0] == 'P' && magic[1] == 'K' && magic[2] == 3 && magic[3] == 4;
}

core::Result<void> copyReaderToFile(const Reader& source, const std::string& destination,
                                    mode_t mode) {
  Fd fd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    return core::failWrap("open destination file", core::errnoError("open " + destination, errno));
  }
  std::string buf(kCopyChunk, '\0');
  for (;;) {
    auto n = source(buf.data(), buf.size());
    if (!n) return core::failWrap("copy destination file", n.error());
    if (*n == 0) break;
    if (auto ok = writeAll(fd.get(), std::string_view(buf.data(), *n), destination); !ok) {
      return core::failWrap("copy destination file", ok.error());
    }
  }
  // On disk before it can be renamed over anything: a crash never leaves half an executable.
  if (::fsync(fd.get()) != 0) {
    return core::failWrap("copy destination file", core::errnoError("fsync " + destination, errno));
  }
  if (int err = fd.close(); err != 0) {
    return core::failWrap("close destination file", core::errnoError("close " + destination, err));
  }
  return {};
}

core::Result<void> copyFile(const std::string& source, const std::string& destination,
                            mode_t mode) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return core::fail(core::errnoError("open " + source, errno));
  return copyReaderToFile(
      [&](char* buf, std::size_t size) -> core::Result<std::size_t> {
        for (;;) {
          ssize_t n = ::read(in.get(), buf, size);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return core::fail(core::errnoError("read " + source, errno));
          return static_cast<std::size_t>(n);
        }
      },
      destination, mode);
}

core::Result<std::string> extractSingleBinaryFromZip(const std::string& zipPath,
                                                     const std::string& dir) {
  int code = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(
      zip_open(zipPath.c_str(), ZIP_RDONLY, &code), &zip_discard);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return core::fail("open zip: " + text);
  }
  if (zip_get_num_entries(archive.get(), 0) <= 0) return core::fail("zip archive is empty");
  const char* entry_name = zip_get_name(archive.get(), 0, 0);
  const std::string name = core::baseName(entry_name != nullptr ? entry_name : "");
  // The entry's name is the archive's word; it may only name a file inside dir.
  if (name.empty() || name == "." || name == ".." || name == "/") {
    return core::fail("open zip entry: unusable entry name " +
                      core::quote(entry_name != nullptr ? entry_name : ""));
  }
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(zip_fopen_index(archive.get(), 0, 0),
                                                           &zip_fclose);
  if (!entry) return core::fail(std::string("open zip entry: ") + zip_strerror(archive.get()));
  const std::string out = core::joinPath(dir, name);
  // A new file even when the name is taken (by the archive itself, say): an open reader keeps
  // the old one.
  ::unlink(out.c_str());
  auto ok = copyReaderToFile(
      [&](char* buf, std::size_t size) -> core::Result<std::size_t> {
        zip_int64_t n = zip_fread(entry.get(), buf, size);
        if (n < 0)
          return core::fail(std::string("read zip entry: ") + zip_file_strerror(entry.get()));
        return static_cast<std::size_t>(n);
      },
      out, 0755);
  if (!ok) return std::unexpected(ok.error());
  return out;
}

core::Result<void> updateFromDownload(std::string_view downloadURL, const UpdateOptions& options) {
  // 1. The file to replace.
  std::string exe = options.executable;
  if (exe.empty()) {
    auto path = executablePath();
    if (!path) return core::failWrap("get executable", path.error());
    exe = *path;
  }

  // 2. A private directory for the download, gone when this returns.
  auto tmp_path = core::makeTempDir("vexa-update-");
  if (!tmp_path) return core::failWrap("create temp dir", tmp_path.error());
  ScopedTempDir tmp(*tmp_path);

  // 3-4. The download, streamed into download.bin once the answer is 200.
  if (auto ok = core::HttpClient::ValidateURL(downloadURL); !ok) {
    return core::failWrap("build download request", ok.error());
  }
  const core::HttpClient http(
      {.timeout = core::Duration::zero(), .follow_redirects = true, .max_body_bytes = 0});
  const std::string download = core::joinPath(tmp.path(), "download.bin");
  Fd out;
  std::optional<core::Error> write_error;
  auto resp = http.Do(
      options.ctx,
      {.method = "GET",
       .url = std::string(downloadURL),
       .on_body =
           [&](std::string_view piece) {
             if (auto ok = writeAll(out.get(), piece, download); !ok) {
               write_error = core::wrap("write temp download", ok.error());
               return false;
             }
             return true;
           },
       .on_response =
           [&](const core::HttpResponse& head) {
             if (head.status != 200) return false;
             out.reset(::open(download.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
             if (out.get() < 0) {
               write_error =
                   core::wrap("create temp download", core::errnoError("open " + download, errno));
               return false;
             }
             return true;
           }});
  if (!resp) return core::failWrap("download update", resp.error());
  if (resp->status != 200) {
    return core::fail("download update: unexpected status " + resp->status_text);
  }
  if (write_error) return core::fail(*write_error);
  if (int err = out.close(); err != 0) {
    return core::failWrap("close temp download", core::errnoError("close " + download, err));
  }

  // The signature covers the download as served; read it before an entry of the same name
  // could take its place.
  auto data = core::readFile(download);
  if (!data) return core::failWrap("read temp download", data.error());

  // 5. A zip archive holds the executable as its first entry.
  std::string new_binary = download;
  if (isZipDownload(resp->header("Content-Type"), download, downloadURL)) {
    auto extracted = extractSingleBinaryFromZip(download, tmp.path());
    if (!extracted) return std::unexpected(extracted.error());
    new_binary = *extracted;
  }

  // 6. Nothing outside the temporary directory changes unless the download is the signed build.
  auto key = updatePublicKey(options);
  if (!key) return core::failWrap("verify update", key.error());
  auto signature = fetchSignature(http, options.ctx, downloadURL);
  if (!signature) return core::failWrap("verify update", signature.error());
  if (auto ok = verifyUpdateSignature(*data, *signature, *key); !ok) {
    return core::failWrap("verify update", ok.error());
  }

  // 7-8. Stage beside the executable, then one rename: the path names the old file or the new.
  if (::chmod(new_binary.c_str(), 0755) != 0) {
    return core::failWrap("chmod new binary", core::errnoError("chmod " + new_binary, errno));
  }
  const std::string staged = exe + ".new";
  ::unlink(staged.c_str());  // a leftover of an earlier attempt, whatever its mode
  if (auto ok = copyFile(new_binary, staged, 0755); !ok) {
    ::unlink(staged.c_str());
    return core::failWrap("stage replacement binary", ok.error());
  }
  if (::rename(staged.c_str(), exe.c_str()) != 0) {
    const int err = errno;
    ::unlink(staged.c_str());
    return core::failWrap("replace executable", core::errnoError("rename " + staged, err));
  }

  // 9-11. Restart on the new executable.
  core::printOut("Updated from " + core::redactURL(downloadURL) + ". Restarting...\n");
  if (serviceIsInstalled()) {
    if (auto ok = serviceRestart(); !ok) {
      return core::failWrap("service restart failed", ok.error());
    }
    if (options.exitProcess) {
      options.exitProcess(0);
      return {};
    }
    core::consoleOut().flush();
    core::exitKillingChildGroups(0);
  }
  if (auto ok = options.execRestart(exe, processArguments(exe), processEnvironment()); !ok) {
    return core::failWrap("restart failed", ok.error());
  }
  return {};
}

}  // namespace vexa::setup
