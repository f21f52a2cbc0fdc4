// Self-update: downloads the build the server published (a bare executable or a zip archive
// holding it), accepts it only when its ed25519 signature verifies against the update key, puts
// it in place of the running executable in one rename and restarts: through the user service
// when one is installed, else by replacing the process image with the same arguments.
//   if (auto ok = updateFromDownload(url); !ok) printErr("Auto-update failed: " + ...);
//
// The signature is fetched from the download URL with ".sig" appended to its path: 64 raw bytes
// or their base64, over the downloaded file exactly as served. The key is VT_UPDATE_PUBLIC_KEY
// (base64 of the 32-byte public key), else the key built in with the CMake option
// VEXA_UPDATE_PUBLIC_KEY; without either no update is installed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace vexa::setup {

using ExecRestartFunc = std::function<core::Result<void>(
    const std::string& path, const std::vector<std::string>& arguments,
    const std::vector<std::string>& environment)>;

// Replaces the process image with path (execve), after ending the child process groups this
// process started. Returns only when exec failed, with the reason.
[[nodiscard]] core::Result<void> execRestartImpl(const std::string& path,
                                                 const std::vector<std::string>& arguments,
                                                 const std::vector<std::string>& environment);

// Seams of an update; the defaults are what the client uses.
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
};

// Downloads, verifies, replaces and restarts. Gives an error when any step fails (the installed
// executable is untouched by any failure before the rename); on success does not return unless
// options.exitProcess or options.execRestart return. Blocks for the whole download.
[[nodiscard]] core::Result<void> updateFromDownload(std::string_view downloadURL,
                                                    const UpdateOptions& options = {});

// A zip content type, a URL ending in ".zip" (any case), or a file starting with the zip
// local-file signature.
[[nodiscard]] bool isZipDownload(std::string_view contentType, const std::string& path,
                                 std::string_view downloadURL);

// Copies the archive's first entry to dir/<its base name> with mode 0755 and gives that path.
// Errors: "open zip: ...", "zip archive is empty", "open zip entry: ...", a copy's error.
[[nodiscard]] core::Result<std::string> extractSingleBinaryFromZip(const std::string& zipPath,
                                                                   const std::string& dir);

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

}  // namespace vexa::setup
