// The coder state file, through which a coder kernel's scope, budget use, memory and completion
// survive between agent sessions: ~/.vntrl/state/coder-kernel/<key>.json, JSON with two-space
// indentation and no final line feed, mode 0644, always written atomically.
//   auto path = CoderKernelStatePath("p7-task-42-code");
//   if (auto ok = WriteCoderKernelState(*path, init); !ok) ...   // before a session
//   auto kernel = NewCoderKernelFromStateFile(*path);             // the host's kernel
//   (void)(*kernel)->SaveState(*path);                            // at checkpoints
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "runtime/coder/coder_kernel.h"
#include "runtime/memory/memory.h"

namespace vexa::runtime {

// The members of CoderInit at the top level, then consumed_bytes, memory (always written) and
// completion (left out when absent).
struct CoderStateFile {
  CoderInit Init;
  std::int64_t ConsumedBytes = 0;
  KernelMemoryState Memory;
  std::optional<CoderCompletionResult> Completion;

  friend bool operator==(const CoderStateFile&, const CoderStateFile&) = default;
};

[[nodiscard]] core::OJson toJson(const CoderInit& init);
[[nodiscard]] core::OJson toJson(const CoderStateFile& state);
[[nodiscard]] core::Result<CoderInit> decodeCoderInit(const core::OJson& value);
// Decodes the file's JSON as it is (no normalisation).
[[nodiscard]] core::Result<CoderStateFile> decodeCoderStateFile(const core::OJson& value);

// ~/.vntrl/state/coder-kernel/<key>.json: the key trimmed, with every "/", "\" and blank made
// "_". Fails with "home directory is unavailable" or "project key is required".
[[nodiscard]] core::Result<std::string> CoderKernelStatePath(std::string_view project_key);

// Prepares the file before an agent starts: the init with its scope normalised and its budget
// defaulted, nothing consumed, no completion, and the memory of the file already at path when
// that loads (else an empty memory). Creates the directory (0755). Fails with "coder state path
// is required" for a blank path.
[[nodiscard]] core::Result<void> WriteCoderKernelState(const std::string& path,
                                                       const CoderInit& init);

// Reads and decodes the file (errors as they are), normalising the scope and defaulting the
// budget.
[[nodiscard]] core::Result<CoderStateFile> LoadCoderKernelStateFile(const std::string& path);

// A kernel built from the file's init that resumes with its budget use, memory and completion.
[[nodiscard]] core::Result<std::unique_ptr<CoderKernel>> NewCoderKernelFromStateFile(
    const std::string& path);

}  // namespace vexa::runtime
