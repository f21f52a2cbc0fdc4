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
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/base64.h"
#include "core/build_info.h"
#include "core/child_registry.h"
#include "core/console.h"
#include "core/fd.h"
#include "core/files.h"
#include "core/http.h"
#include "core/shared_library.h"
#include "core/text.h"
#include "core/url.h"
#include "setup/service.h"

extern char** environ;

namespace vexa::setup {

namespace {

// Keys and signatures may be wrapped or indented where they are written down.
constexpr const char* kBase64Blanks = " \t\r\n";

constexpr std::size_t kCopyChunk = 64 * 1024;
// A signed manifest is a few short lines; anything much larger is not one.
constexpr std::size_t kMaxManifestBytes = 4096;
// The manifest is small: a minute is plenty, whatever the download's own limit.
constexpr core::Duration kManifestTimeout = std::chrono::seconds(60);
constexpr std::string_view kManifestHeader = "vexa-update-manifest 1";
constexpr std::string_view kSignatureKey = "signature ";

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

// Closes fd now and gives close's errno, or 0.
int closeNow(core::UniqueFd& fd) {
  const int raw = fd.release();
  return raw >= 0 && ::close(raw) != 0 ? errno : 0;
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

// Fetches the signed manifest published beside the download, checks it and the version it names.
core::Result<UpdateManifest> fetchManifest(const core::HttpClient& http,
                                           const UpdateOptions& options,
                                           std::string_view downloadURL, std::string_view key) {
  auto resp = http.Do(options.ctx, {.method = "GET",
                                    .url = signatureURL(downloadURL),
                                    .timeout = kManifestTimeout,
                                    .max_body_bytes = kMaxManifestBytes,
                                    .low_speed = options.lowSpeed});
  if (!resp) return core::failWrap("download signature", resp.error());
  if (resp->status != 200) {
    return core::fail("download signature: unexpected status " + resp->status_text);
  }
  auto manifest = verifyUpdateManifest(resp->body, key);
  if (!manifest) return manifest;
  const std::string running =
      options.currentVersion.empty() ? std::string(core::Version) : options.currentVersion;
  auto order = compareVersions(manifest->version, running);
  if (!order) {
    return core::fail("running version " + core::quote(running) + " is not dotted numbers");
  }
  if (*order != std::strong_ordering::greater) {
    return core::fail("version " + manifest->version + " is not newer than the running " + running +
                      "; refusing it");
  }
  return manifest;
}

// Streams the download into path: capped in size, time and speed, hashed on the way.
struct Download {
  std::string content_type;
  std::string sha256;  // lower-case hex
};
core::Result<Download> downloadTo(const core::HttpClient& http, const UpdateOptions& options,
                                  std::string_view url, const std::string& path) {
  core::UniqueFd out;
  std::optional<core::Error> write_error;
  crypto_hash_sha256_state hash;
  crypto_hash_sha256_init(&hash);
  auto resp = http.Do(
      options.ctx,
      {.method = "GET",
       .url = std::string(url),
       .timeout = options.downloadTimeout,
       .on_body =
           [&](std::string_view piece) {
             crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(piece.data()),
                                       piece.size());
             if (!core::writeAll(out.get(), piece)) {
               write_error =
                   core::wrap("write temp download", core::errnoError("write " + path, errno));
               return false;
             }
             return true;
           },
       .on_response =
           [&](const core::HttpResponse& head) {
             if (head.status != 200) return false;
             out.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
             if (!out.valid()) {
               write_error =
                   core::wrap("create temp download", core::errnoError("open " + path, errno));
               return false;
             }
             return true;
           },
       .max_body_bytes = options.maxDownloadBytes,
       .low_speed = options.lowSpeed});
  if (!resp) return core::failWrap("download update", resp.error());
  if (resp->status != 200) {
    return core::fail("download update: unexpected status " + resp->status_text);
  }
  if (write_error) return core::fail(*write_error);
  if (int err = closeNow(out); err != 0) {
    return core::failWrap("close temp download", core::errnoError("close " + path, err));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&hash, digest);
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return Download{resp->header("Content-Type"), hex};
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
  auto key = core::base64Decode(core::trim(publicKeyBase64), kBase64Blanks);
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) {
    return core::fail("update public key is not the base64 of a 32-byte ed25519 key");
  }
  std::string sig(signature);
  if (sig.size() != crypto_sign_BYTES) {
    auto decoded = core::base64Decode(core::trim(signature), kBase64Blanks);
    if (!decoded || decoded->size() != crypto_sign_BYTES) {
      return core::fail("signature is neither 64 bytes nor their base64");
    }
    sig = std::move(*decoded);
  }
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                  reinterpret_cast<const unsigned char*>(key->data())) != 0) {
    return core::fail("signature does not match the manifest");
  }
  return {};
}

namespace {

// "v1.2.3" or "1.2.3" as numbers; nullopt when it is anything else.
std::optional<std::vector<std::uint64_t>> versionNumbers(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  std::vector<std::uint64_t> parts;
  for (const std::string& part : core::split(v, ".")) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(n);
  }
  return parts;
}

// The "key value" lines after the header, read only once the signature has verified.
core::Result<UpdateManifest> parseManifest(std::string_view text) {
  std::vector<std::string> lines = core::split(text, "\n");
  if (lines.empty() || core::trim(lines[0]) != kManifestHeader) {
    return core::fail("manifest does not start with " + core::quote(kManifestHeader));
  }
  std::optional<std::string> version, sha256;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string line = core::trim(lines[i]);
    if (line.empty()) continue;
    const std::size_t sp = line.find(' ');
    const std::string key = line.substr(0, sp);
    const std::string value = sp == std::string::npos ? "" : core::trim(line.substr(sp + 1));
    std::optional<std::string>* slot = key == "version"  ? &version
                                       : key == "sha256" ? &sha256
                                                         : nullptr;
    if (slot == nullptr) continue;
    if (*slot) return core::fail("manifest names " + key + " twice");
    *slot = value;
  }
  if (!version || !versionNumbers(*version)) {
    return core::fail("manifest names no version of dotted numbers");
  }
  const bool hex = sha256 && sha256->size() == 2 * crypto_hash_sha256_BYTES &&
                   std::ranges::all_of(*sha256, [](unsigned char c) { return std::isxdigit(c); });
  if (!hex) return core::fail("manifest names no sha256 of 64 hex digits");
  return UpdateManifest{*version, lower(*sha256)};
}

}  // namespace

core::Result<UpdateManifest> verifyUpdateManifest(std::string_view signedManifest,
                                                  std::string_view publicKeyBase64) {
  // The signature line is the last; everything before it, byte for byte, is what was signed.
  std::string_view text = signedManifest;
  while (text.ends_with('\n') || text.ends_with('\r')) text.remove_suffix(1);
  const std::size_t nl = text.rfind('\n');
  if (nl == std::string_view::npos || !text.substr(nl + 1).starts_with(kSignatureKey)) {
    return core::fail("manifest has no signature line at its end");
  }
  const std::string_view signature = text.substr(nl + 1 + kSignatureKey.size());
  const std::string_view manifest = signedManifest.substr(0, nl + 1);
  if (auto ok = verifyUpdateSignature(manifest, core::trim(signature), publicKeyBase64); !ok) {
    return std::unexpected(ok.error());
  }
  return parseManifest(manifest);
}

std::optional<std::strong_ordering> compareVersions(std::string_view a, std::string_view b) {
  auto x = versionNumbers(core::trim(a));
  auto y = versionNumbers(core::trim(b));
  if (!x || !y) return std::nullopt;
  const std::size_t n = std::max(x->size(), y->size());
  x->resize(n, 0);
  y->resize(n, 0);
  return *x <=> *y;
}

bool isZipDownload(std::string_view contentType, const std::string& path,
                   std::string_view downloadURL) {
  const std::string type = lower(core::trim(contentType));
  if (type.find("application/zip") != std::string::npos ||
      type.find("application/x-zip-compressed") != std::string::npos) {
    return true;
  }
  if (lower(core::trim(downloadURL)).ends_with(".zip")) return true;
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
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
  core::UniqueFd fd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) {
    return core::failWrap("open destination file", core::errnoError("open " + destination, errno));
  }
  std::string buf(kCopyChunk, '\0');
  for (;;) {
    auto n = source(buf.data(), buf.size());
    if (!n) return core::failWrap("copy destination file", n.error());
    if (*n == 0) break;
    if (!core::writeAll(fd.get(), std::string_view(buf.data(), *n))) {
      return core::failWrap("copy destination file",
                            core::errnoError("write " + destination, errno));
    }
  }
  // On disk before it can be renamed over anything: a crash never leaves half an executable.
  if (::fsync(fd.get()) != 0) {
    return core::failWrap("copy destination file", core::errnoError("fsync " + destination, errno));
  }
  if (int err = closeNow(fd); err != 0) {
    return core::failWrap("close destination file", core::errnoError("close " + destination, err));
  }
  return {};
}

core::Result<void> copyFile(const std::string& source, const std::string& destination,
                            mode_t mode) {
  core::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return core::fail(core::errnoError("open " + source, errno));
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

namespace {

// clang-format off
#define VEXA_ZIP_FNS(X) \
  X(zip_open) X(zip_discard) X(zip_error_init_with_code) X(zip_error_strerror) \
  X(zip_error_fini) X(zip_get_num_entries) X(zip_get_name) X(zip_stat_init) \
  X(zip_stat_index) X(zip_fopen_index) X(zip_strerror) X(zip_fread) X(zip_file_strerror) \
  X(zip_fclose)
// clang-format on

// libzip, and libcrypto under it, are loaded by the one command that unpacks an update rather
// than at every start of the program (see core/http.cpp for libcurl).
struct ZipApi {
#define VEXA_ZIP_FN(name) decltype(&::name) name = nullptr;
  VEXA_ZIP_FNS(VEXA_ZIP_FN)
#undef VEXA_ZIP_FN
  std::string error;  // why loading failed; empty when loaded
};

const ZipApi& zipApi() {
  static const ZipApi api = [] {
    ZipApi a;
#define VEXA_ZIP_FN(name) {#name, reinterpret_cast<void**>(&a.name)},
    const core::SharedFunction functions[] = {VEXA_ZIP_FNS(VEXA_ZIP_FN)};
#undef VEXA_ZIP_FN
    if (auto loaded = core::openSharedLibrary("libzip.so.4", functions); !loaded) {
      a.error = "cannot load libzip: " + loaded.error().message();
    }
    return a;
  }();
  return api;
}

// The archive's first entry may only name a file inside the extraction directory.
core::Result<std::string> firstEntryName(const ZipApi& zip, zip_t* archive) {
  const char* entry_name = zip.zip_get_name(archive, 0, 0);
  const std::string name = core::baseName(entry_name != nullptr ? entry_name : "");
  if (name.empty() || name == "." || name == ".." || name == "/") {
    return core::fail("open zip entry: unusable entry name " +
                      core::quote(entry_name != nullptr ? entry_name : ""));
  }
  return name;
}

}  // namespace

core::Result<std::string> extractSingleBinaryFromZip(const std::string& zipPath,
                                                     const std::string& dir, std::size_t maxBytes) {
  const ZipApi& zip = zipApi();
  if (!zip.error.empty()) return core::fail("open zip: " + zip.error);
  int code = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(
      zip.zip_open(zipPath.c_str(), ZIP_RDONLY, &code), zip.zip_discard);
  if (!archive) {
    zip_error_t error;
    zip.zip_error_init_with_code(&error, code);
    std::string text = zip.zip_error_strerror(&error);
    zip.zip_error_fini(&error);
    return core::fail("open zip: " + text);
  }
  if (zip.zip_get_num_entries(archive.get(), 0) <= 0) return core::fail("zip archive is empty");
  auto name = firstEntryName(zip, archive.get());
  if (!name) return std::unexpected(name.error());
  const std::string too_large =
      "zip entry " + core::quote(*name) + " is larger than " + std::to_string(maxBytes) + " bytes";
  // The declared size refuses an honest large entry before a byte is written; the count below
  // holds one whose header lies.
  zip_stat_t st;
  zip.zip_stat_init(&st);
  if (zip.zip_stat_index(archive.get(), 0, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0 &&
      st.size > maxBytes) {
    return core::fail(too_large);
  }
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(zip.zip_fopen_index(archive.get(), 0, 0),
                                                           zip.zip_fclose);
  if (!entry) return core::fail(std::string("open zip entry: ") + zip.zip_strerror(archive.get()));
  const std::string out = core::joinPath(dir, *name);
  // A new file even when the name is taken (by the archive itself, say): an open reader keeps
  // the old one.
  ::unlink(out.c_str());
  std::size_t total = 0;
  auto ok = copyReaderToFile(
      [&](char* buf, std::size_t size) -> core::Result<std::size_t> {
        // One byte past the cap is enough to know the entry is too large.
        zip_int64_t n = zip.zip_fread(entry.get(), buf, std::min(size, maxBytes - total + 1));
        if (n < 0) {
          return core::fail(std::string("read zip entry: ") + zip.zip_file_strerror(entry.get()));
        }
        total += static_cast<std::size_t>(n);
        if (total > maxBytes) return core::fail(too_large);
        return static_cast<std::size_t>(n);
      },
      out, 0755);
  if (!ok && total > maxBytes) return core::fail(too_large);
  if (!ok) return std::unexpected(ok.error());
  return out;
}

namespace {

// Stages the verified executable beside the running one, renames it over it and restarts.
core::Result<void> installAndRestart(const std::string& new_binary, const std::string& exe,
                                     std::string_view downloadURL, const UpdateOptions& options) {
  if (::chmod(new_binary.c_str(), 0755) != 0) {
    return core::failWrap("chmod new binary", core::errnoError("chmod " + new_binary, errno));
  }
  // One rename: the path names the old file or the new, never half of one.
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

  core::printOut("Updated from " + core::escapeControls(core::redactURL(downloadURL)) +
                 ". Restarting...\n");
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

}  // namespace

core::Result<void> updateFromDownload(std::string_view downloadURL, const UpdateOptions& options) {
  // 1. The file to replace, and the key without which nothing is fetched.
  std::string exe = options.executable;
  if (exe.empty()) {
    auto path = executablePath();
    if (!path) return core::failWrap("get executable", path.error());
    exe = *path;
  }
  auto key = updatePublicKey(options);
  if (!key) return core::failWrap("verify update", key.error());

  // 2. A private directory for the download, gone when this returns.
  auto tmp_path = core::makeTempDir("vexa-update-");
  if (!tmp_path) return core::failWrap("create temp dir", tmp_path.error());
  ScopedTempDir tmp(*tmp_path);

  // 3. The signed manifest first: no download of a build that is not newer or not signed.
  if (auto ok = core::HttpClient::ValidateURL(downloadURL); !ok) {
    return core::failWrap("build download request", ok.error());
  }
  const core::HttpClient http({.timeout = core::Duration::zero(), .follow_redirects = true});
  auto manifest = fetchManifest(http, options, downloadURL, *key);
  if (!manifest) return core::failWrap("verify update", manifest.error());

  // 4. The download, streamed into download.bin and hashed on the way.
  const std::string download = core::joinPath(tmp.path(), "download.bin");
  auto got = downloadTo(http, options, downloadURL, download);
  if (!got) return std::unexpected(got.error());
  if (got->sha256 != manifest->sha256) {
    return core::fail("verify update: SHA-256 of the download " + got->sha256 +
                      " is not the one the signed manifest names");
  }

  // 5. Only now, a zip archive is opened: its first entry is the executable.
  std::string new_binary = download;
  if (isZipDownload(got->content_type, download, downloadURL)) {
    auto extracted = extractSingleBinaryFromZip(download, tmp.path(), options.maxUnpackedBytes);
    if (!extracted) return std::unexpected(extracted.error());
    new_binary = *extracted;
  }
  return installAndRestart(new_binary, exe, downloadURL, options);
}

}  // namespace vexa::setup
