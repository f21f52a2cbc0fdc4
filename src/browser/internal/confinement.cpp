/*
 * Decides which URLs a browser may be sent to and keeps the files it reads and writes within one
 * directory. The URL check needs no state: it cleans the text, takes its scheme and compares that
 * with a short list. For files, BrowserDir::Open resolves the directory once and keeps a
 * descriptor to it, from which later lookups start. Writing takes two steps, placeFor to open the
 * parent directory and write to fill the file there, while upload checks an existing file.
 */
#include "browser/internal/confinement.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/beneath.h"
#include "core/files.h"
#include "core/text.h"
#include "core/url.h"

namespace vexa::browser::internal {

using core::Result;

namespace {

// The text the browser's URL parser starts from: tabs and line breaks go wherever they are,
// blanks and control characters at either end.
std::string asTheBrowserReadsIt(std::string_view url) {
  std::string out;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative
  // there and count as blanks.
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  std::size_t begin = 0, end = out.size();
  while (begin < end && blank(out[begin])) ++begin;
  while (end > begin && blank(out[end - 1])) --end;
  return out.substr(begin, end - begin);
}

bool asciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The lower-cased scheme, or "" when the text does not start with one.
std::string schemeOf(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !asciiAlpha(url[0])) return "";
  for (char c : url.substr(0, colon)) {
    const bool digit = c >= '0' && c <= '9';
    if (!asciiAlpha(c) && !digit && c != '+' && c != '-' && c != '.') return "";
  }
  return core::asciiLower(url.substr(0, colon));
}

// "blank", alone or followed by a query or fragment, in any case.
bool isAboutBlank(std::string_view rest) {
  if (core::asciiLower(rest.substr(0, 5)) != "blank") return false;
  // "blank" and "blank#a" pass and "blanket" does not. Reading rest[5] is in range, as the text
  // has at least five characters here and more than five once the first test fails.
  return rest.size() == 5 || rest[5] == '?' || rest[5] == '#';
}

}  // namespace

Result<void> checkNavigationURL(std::string_view url, bool allow_file_urls) {
  const std::string read = asTheBrowserReadsIt(url);
  const std::string scheme = schemeOf(read);
  if (scheme == "http" || scheme == "https" || scheme == "data") return {};
  // 6 is the length of "about:", which the scheme test has just confirmed.
  if (scheme == "about" && isAboutBlank(std::string_view(read).substr(6))) return {};
  if (scheme == "file" && allow_file_urls) return {};
  // A text without a scheme, such as "example.com", ends here too. The message shows the URL as it
  // was given, with its credentials redacted.
  std::string message = "navigation to " + core::quote(core::redactURL(url)) +
                        " refused: only http, https, data and about:blank URLs are opened";
  if (scheme == "file") message += " (file URLs only with --browser-allow-file-urls)";
  return core::fail(message, core::ErrorKind::InvalidArgument);
}

Result<BrowserDir> BrowserDir::Open(const std::string& dir) {
  if (dir.empty()) return core::fail("no browser directory is configured");
  auto abs = core::absPath(dir);
  if (!abs) return std::unexpected(abs.error());
  if (!core::isDirectory(*abs)) {
    // The mode applies to directories made here; one that already exists keeps its own.
    if (auto made = core::makeDirs(*abs, 0700); !made) return std::unexpected(made.error());
  }
  core::UniqueFd fd(::open(abs->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return core::fail(core::errnoError("open " + *abs, errno));
  return BrowserDir(std::move(*abs), std::move(fd));
}

Result<std::string> BrowserDir::relative(std::string_view path) const {
  if (path.empty()) return core::fail("empty path", core::ErrorKind::InvalidArgument);
  // A relative path passes unchanged, even with ".." in it; openBeneath resolves it later from the
  // directory's descriptor.
  if (!core::isAbsPath(path)) return std::string(path);
  auto rel = core::relPath(dir_, path);
  // With dir_ "/d", "/d/a/b" becomes "a/b" and "/e" becomes "../e", which is refused. The slash in
  // the test keeps a file named "..a" usable.
  if (!rel || *rel == ".." || rel->starts_with("../")) {
    return core::fail("open " + std::string(path) + ": leads outside " + dir_,
                      core::ErrorKind::InvalidArgument);
  }
  return *rel;
}

Result<BrowserDir::Place> BrowserDir::placeFor(std::string_view path) const {
  auto rel = relative(path);
  if (!rel) return std::unexpected(rel.error());
  std::string name = core::baseName(*rel);
  // path.back() is valid because relative has already refused an empty path. The directory itself
  // comes out as "." and is refused here.
  if (name == "." || name == ".." || name == "/" || path.back() == '/') {
    return core::fail("open " + std::string(path) + ": not a file name",
                      core::ErrorKind::InvalidArgument);
  }
  auto dir = core::openBeneath(fd_.get(), core::dirName(*rel), O_PATH | O_DIRECTORY, 0, dir_);
  if (!dir) return std::unexpected(dir.error());
  return Place{std::move(*dir), std::move(name), core::joinPath(dir_, *rel)};
}

Result<void> BrowserDir::write(const Place& place, std::string_view data, mode_t mode) {
  // Works from the open parent and a bare name, so renaming a directory on the path after placeFor
  // does not redirect the write.
  return core::writeFileAtomicAt(place.dir.get(), place.name, data, mode, place.shown);
}

Result<std::string> BrowserDir::upload(std::string_view path) const {
  auto rel = relative(path);
  if (!rel) return std::unexpected(rel.error());
  // O_PATH: a FIFO or device planted in the directory is neither opened nor acted on.
  auto fd = core::openBeneath(fd_.get(), *rel, O_PATH, 0, dir_);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return core::fail(core::errnoError("stat " + *rel, errno));
  // Directories are refused here as well.
  if (!S_ISREG(st.st_mode)) {
    return core::fail("open " + std::string(path) + ": not a regular file",
                      core::ErrorKind::InvalidArgument);
  }
  return core::descriptorPath(fd->get());
}

}  // namespace vexa::browser::internal
