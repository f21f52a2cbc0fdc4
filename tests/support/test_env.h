// Hermetic test helpers: temporary directories, scoped environment variables, waiting on a
// condition with a deadline, and running the built vexa binary.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/subprocess.h"

namespace vexa::testing {

// A fresh directory under the system temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path()/rel, after creating the parent directories.
  std::string file(const std::string& rel, const std::string& content = "",
                   unsigned mode = 0644) const;

 private:
  std::string path_;
};

// Sets (or with nullopt unsets) an environment variable for the scope, restoring it after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Polls cond every few milliseconds until it holds or the timeout passes; returns cond().
bool waitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct BinaryRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the built vexa with args; env entries are set on top of ours (an empty value unsets).
BinaryRun runVexa(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {},
                  std::optional<std::string> stdin_data = std::nullopt,
                  std::chrono::seconds timeout = std::chrono::seconds(60));

// Writes an executable shell script (for fake programs placed first on PATH).
void writeScript(const std::string& path, const std::string& body);

}  // namespace vexa::testing
