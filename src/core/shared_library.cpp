#include "core/shared_library.h"

#include <dlfcn.h>

#include <string>

namespace vexa::core {

Result<void> openSharedLibrary(const char* soname, std::span<const SharedFunction> functions) {
  // Local binding: the library's symbols serve only the slots, never another library's lookups.
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return fail(why != nullptr ? why : "unknown error");
  }
  for (const SharedFunction& fn : functions) {
    *fn.slot = ::dlsym(lib, fn.name);
    if (*fn.slot == nullptr) return fail(std::string("missing ") + fn.name);
  }
  return {};
}

}  // namespace vexa::core
