// Test fixtures for the coder kernel tests: a temporary worktree beside an "outside" directory
// that nothing may touch, and one-line calls that take their parameters as JSON text.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "runtime/coder/coder_kernel.h"
#include "tests/support/test_env.h"

namespace vexa::runtime::testing {

struct CoderWorld {
  vexa::testing::TempDir tmp;
  std::string root = tmp.path() + "/tree";
  std::string outside = tmp.path() + "/outside";

  CoderWorld() {
    ::mkdir(root.c_str(), 0755);
    ::mkdir(outside.c_str(), 0755);
  }
  // Writes tree/rel.
  std::string write(const std::string& rel, const std::string& content = "",
                    unsigned mode = 0644) const {
    return tmp.file("tree/" + rel, content, mode);
  }
  void link(const std::string& rel, const std::string& target) const {
    ASSERT_EQ(::symlink(target.c_str(), (root + "/" + rel).c_str()), 0) << rel;
  }
  void mkdir(const std::string& rel) const {
    ASSERT_TRUE(core::makeDirs(root + "/" + rel, 0755).has_value()) << rel;
  }
  std::unique_ptr<CoderKernel> kernel(std::vector<CoderScopeEntry> scope = {},
                                      std::int64_t budget = 0, CoderOptions options = {}) const {
    auto k = NewCoderKernel(CoderInit{.RootDir = root,
                                      .TaskID = 42,
                                      .TaskTitle = "Fix the parser",
                                      .TaskBranch = "task/42-fix-the-parser",
                                      .Scope = std::move(scope),
                                      .IOBudgetBytes = budget},
                            std::move(options));
    EXPECT_TRUE(k.has_value()) << k.error().message();
    return std::move(*k);
  }
};

// Runs method with params given as JSON text ("" for none).
inline Response call(Kernel& kernel, std::string_view method, std::string_view params = "") {
  Request request{.Method = std::string(method)};
  if (!params.empty()) {
    auto json = core::parseJson(params);
    EXPECT_TRUE(json.has_value()) << params;
    request.Params = json.value_or(core::OJson());
  }
  return kernel.Handle(core::Context(), request);
}

// "ok", or the error code.
inline std::string outcome(const Response& r) { return r.OK ? "ok" : r.Error->Code; }

inline std::string encoded(const Response& r) { return core::encode(toJson(r)); }

inline std::string slurp(const std::string& path) {
  return core::readFile(path).value_or("<missing>");
}

// Every entry below dir (links not followed) with its content, link target, "<dir>" or
// "<special>", for checking that a directory did not change.
inline std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string path = it->path().string();
    struct stat st {};
    ::lstat(path.c_str(), &st);
    std::string value = "mode " + std::to_string(st.st_mode & 07777) + " ";
    if (S_ISLNK(st.st_mode)) {
      value += "-> " + std::filesystem::read_symlink(it->path(), ec).string();
    } else if (S_ISDIR(st.st_mode)) {
      value += "<dir>";
    } else if (!S_ISREG(st.st_mode)) {
      value += "<special>";  // reading a FIFO would wait for a writer
    } else {
      value += slurp(path);
    }
    out[path.substr(dir.size())] = value;
  }
  return out;
}

// Runs call on another thread and returns its answer. When none comes within a generous bound,
// the test fails and the FIFO at fifo is opened for writing and closed, which releases a reader
// blocked on it: a call that waits on a FIFO must not hang the suite.
template <typename Call>
auto answeredWithoutWaitingOn(const std::string& fifo, Call call) {
  auto answer = std::async(std::launch::async, std::move(call));
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer: the call waits on the FIFO " << fifo;
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  return answer.get();
}

inline CoderScopeEntry entry(std::string path, std::string kind = "",
                             std::vector<std::string> ops = {}) {
  return CoderScopeEntry{.Path = std::move(path), .Kind = std::move(kind), .Ops = std::move(ops)};
}

inline CoderScopeEntry moveEntry(std::string from, std::string to,
                                 std::vector<std::string> ops = {"move"}) {
  return CoderScopeEntry{
      .Kind = "move", .Ops = std::move(ops), .From = std::move(from), .To = std::move(to)};
}

}  // namespace vexa::runtime::testing
