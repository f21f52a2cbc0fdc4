// Libraries that only a few commands use, opened on their first use rather than at process start:
// the loader maps every linked library, and looks up its symbols, at each start of the program.
//   struct ZipApi { decltype(&::zip_open) zip_open = nullptr; };
//   ZipApi api;
//   const core::SharedFunction fns[] = {{"zip_open", reinterpret_cast<void**>(&api.zip_open)}};
//   if (auto loaded = core::openSharedLibrary("libzip.so.4", fns); !loaded) ...
#pragma once

#include <span>

#include "core/error.h"

namespace vexa::core {

// A function to look up by name and where to store its address.
struct SharedFunction {
  const char* name;
  void** slot;
};

// Opens `soname` for the rest of the process and fills the slot of every function. Fails with the
// loader's reason when the library cannot be opened, or with "missing <name>" for the first
// function it lacks (the slots then hold nothing usable). Thread-safe; call it once per library
// (from a function-local static) so that the library is opened once.
[[nodiscard]] Result<void> openSharedLibrary(const char* soname,
                                             std::span<const SharedFunction> functions);

}  // namespace vexa::core
