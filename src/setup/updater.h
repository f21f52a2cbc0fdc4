// Self-update: installs the build the server published (a bare executable or a zip archive
// holding it) in place of the running executable in one rename and restarts: through the user
// service when one is installed, else by replacing the process image with the same arguments.
//   if (auto ok = updateFromDownload(url, {.ctx = ctx}); !ok) printErr("Auto-update failed: " ...);
//
// Nothing is fetched without an update key: VT_UPDATE_PUBLIC_KEY (base64 of the 32-byte ed25519
// public key), else the key built in with the CMake option VEXA_UPDATE_PUBLIC_KEY. The signed
// manifest comes first, from the download URL with ".sig" appended to its path:
//
//   vexa-update-manifest 1
//   version 0.2.0
//   sha256 <64 hex digits: SHA-256 of the download exactly as served>
//   signature <base64 of the ed25519 signature of every byte above this line>
//
// Its signature must verify and its version must be newer than the running one (dotted numbers,
// compared numerically) before the download starts; the download must then have the named
// SHA-256 before anything is unpacked. Every read from the server is capped in size, time and
// speed (UpdateOptions).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace vexa::setup {

using ExecRestartFunc = std::function<core::Result<void>(
    const std::string& path, const std::vector<std::string>& arguments,
    const std::vector<std::string>& environment)>;

// Replaces the process image with path (execve), after ending the child process groups this
// process started. Returns only when exec failed, with the reason.
[[nodiscard]] core::Result<void> execRestartImpl(const std::string& path,
                                                 const std::vector<std::string>& arguments,
                                                 const std::vector<std::string>& environment);

inline constexpr std::size_t kMaxUpdateDownloadBytes = 256u << 20;
inline constexpr std::size_t kMaxUpdateUnpackedBytes = 256u << 20;

// Seams and limits of an update; the defaults are what the client uses.
struct UpdateOptions {
  // Replaces the process image when no user service is installed.
  ExecRestartFunc execRestart = execRestartImpl;
  // Ends the process after the service was restarted; null: exit at once, children ended.
  std::function<void(int status)> exitProcess;
  std::string executable;  // the file to replace; empty: executablePath()
  // The key used when VT_UPDATE_PUBLIC_KEY is unset or blank (base64, "" for none); nullopt:
  // the key built into the program.
  std::optional<std::string> builtinPublicKey;
  core::Context ctx;  // ends the download early
  std::string currentVersion;  // the running version; empty: the built-in one
  std::size_t maxDownloadBytes = kMaxUpdateDownloadBytes;     // the file as served
  std::size_t maxUnpackedBytes = kMaxUpdateUnpackedBytes;     // the executable taken from a zip
  core::Duration downloadTimeout = std::chrono::minutes(30);  // the whole download
  // A peer slower than this is given up, for the manifest and the download alike.
  core::LowSpeedLimit lowSpeed{.bytes_per_second = 1024, .period = std::chrono::seconds(60)};
};

// Verifies the manifest, downloads, checks, replaces and restarts. Gives an error when any step
// fails (the installed executable is untouched by any failure before the rename, and the
// temporary directory is gone on every return); on success does not return unless
// options.exitProcess or options.execRestart return. Blocks for the whole download: callers run
// it on a thread of their own and end it through options.ctx.
[[nodiscard]] core::Result<void> updateFromDownload(std::string_view downloadURL,
                                                    const UpdateOptions& options = {});

// A zip content type, a URL ending in ".zip" (any case), or a file starting with the zip
// local-file signature.
[[nodiscard]] bool isZipDownload(std::string_view contentType, const std::string& path,
                                 std::string_view downloadURL);

// Copies the archive's first entry to dir/<its base name> with mode 0755 and gives that path.
// An entry that declares, or turns out to unpack to, more than maxBytes is refused.
// Errors: "open zip: ...", "zip archive is empty", "open zip entry: ...", "zip entry ... is
// larger than ...", a copy's error.
[[nodiscard]] core::Result<std::string> extractSingleBinaryFromZip(
    const std::string& zipPath, const std::string& dir,
    std::size_t maxBytes = kMaxUpdateUnpackedBytes);

// Fills buf with up to size bytes; 0 at the end of the data.
using Reader = std::function<core::Result<std::size_t>(char* buf, std::size_t size)>;

// Writes everything source gives to destination, created with mode when missing and truncated.
// Errors: "open destination file: ...", "copy destination file: ...",
// "close destination file: ...".
[[nodiscard]] core::Result<void> copyReaderToFile(const Reader& source,
                                                  const std::string& destination, mode_t mode);
// copyReaderToFile from the file source; failing to open source gives that error as it is.
[[nodiscard]] core::Result<void> copyFile(const std::string& source, const std::string& destination,
                                          mode_t mode);

// Checks a detached ed25519 signature (64 raw bytes, or their base64) of data against a base64
// public key. Errors name what is wrong: the key, the signature's form, or a mismatch.
[[nodiscard]] core::Result<void> verifyUpdateSignature(std::string_view data,
                                                       std::string_view signature,
                                                       std::string_view publicKeyBase64);

struct UpdateManifest {
  std::string version;  // dotted numbers, as written
  std::string sha256;   // 64 lower-case hex digits
};

// The manifest of a signed manifest file (format above), once its signature verifies against the
// key. Unknown "key value" lines are ignored; "version" and "sha256" appear exactly once.
[[nodiscard]] core::Result<UpdateManifest> verifyUpdateManifest(std::string_view signedManifest,
                                                                std::string_view publicKeyBase64);

// Compares dotted decimal versions numerically ("0.10.0" > "0.9.1", "1.2" == "1.2.0"), a leading
// "v" allowed; nullopt when either is not such a version.
[[nodiscard]] std::optional<std::strong_ordering> compareVersions(std::string_view a,
                                                                  std::string_view b);

}  // namespace vexa::setup
