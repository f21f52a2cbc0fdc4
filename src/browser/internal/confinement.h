// What a browser task may reach on this machine: pages by http, https, data and about:blank
// URLs only (file URLs too when the user allows them), and files only beneath one directory,
// where screenshots are written and file inputs take their uploads from.
//   if (auto ok = checkNavigationURL(url, false); !ok) return ok;   // before Page.navigate
//   auto dir = BrowserDir::Open(options.files_dir);
//   auto real = dir->upload("invoice.pdf");   // the absolute path to hand to the browser
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"

namespace vexa::browser::internal {

// Refuses a URL unless its scheme is http, https or data, or it is about:blank, or (with
// allow_file_urls) its scheme is file. The scheme is read the way the browser reads it: blanks
// and control characters at the ends and every tab and line break dropped, case ignored. Other
// about: pages are refused because the browser turns most of them into its internal pages.
[[nodiscard]] core::Result<void> checkNavigationURL(std::string_view url, bool allow_file_urls);

// The browser directory, held open. Task paths are relative to it (an absolute path must name
// something inside it); a path that leads out, by "..", by being absolute or through a link,
// is refused with the kind InvalidArgument.
class BrowserDir {
 public:
  // Creates dir (and missing parents) with mode 0700 when it does not exist. An empty dir means
  // no directory was configured: every path is refused.
  [[nodiscard]] static core::Result<BrowserDir> Open(const std::string& dir);

  // The directory that will hold path, held open, and the file's name in it. Missing
  // directories are not created.
  struct Place {
    core::UniqueFd dir;
    std::string name;
    std::string shown;  // the path as the user knows it, for messages
  };
  [[nodiscard]] core::Result<Place> placeFor(std::string_view path) const;
  // Writes data to a place atomically with exactly mode.
  [[nodiscard]] static core::Result<void> write(const Place& place, std::string_view data,
                                                mode_t mode);
  // The absolute path, links resolved, of the regular file at path, for the browser to read.
  [[nodiscard]] core::Result<std::string> upload(std::string_view path) const;

 private:
  BrowserDir(std::string dir, core::UniqueFd fd) : dir_(std::move(dir)), fd_(std::move(fd)) {}
  // path relative to the directory, when it is not absolute or names a place inside it.
  [[nodiscard]] core::Result<std::string> relative(std::string_view path) const;

  std::string dir_;
  core::UniqueFd fd_;
};

}  // namespace vexa::browser::internal
