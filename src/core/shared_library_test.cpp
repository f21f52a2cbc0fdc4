/*
 * Runs openSharedLibrary against the real loader, with one row that loads and one for each way to
 * fail: no such library, and no such function in it.
 */
#include "core/shared_library.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace vexa::core {
namespace {

TEST(OpenSharedLibrary, FillsEverySlotOrSaysWhatIsMissing) {
  struct Case {
    const char* name;
    const char* soname;
    const char* function;
    std::string want_error;  // empty: loads
  };
  const Case cases[] = {
      {"a library and its function", "libc.so.6", "strlen", ""},
      {"a library that is not there", "libvexa-absent.so.9", "strlen", "libvexa-absent.so.9"},
      {"a function the library lacks", "libc.so.6", "vexa_absent", "missing vexa_absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t (*length)(const char*) = nullptr;
    const SharedFunction functions[] = {{c.function, reinterpret_cast<void**>(&length)}};
    auto loaded = openSharedLibrary(c.soname, functions);
    if (c.want_error.empty()) {
      // Stops here on failure, because the call below would go through a null pointer.
      ASSERT_TRUE(loaded) << loaded.error().message();
      EXPECT_EQ(length("vexa"), 4u);
    } else {
      ASSERT_FALSE(loaded);
      // Searches for a part only, since the loader words the rest of its reason itself.
      EXPECT_NE(loaded.error().message().find(c.want_error), std::string::npos)
          << loaded.error().message();
    }
  }
}

}  // namespace
}  // namespace vexa::core
