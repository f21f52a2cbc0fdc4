// Where the tests find the built programs and the source tree. The paths are defined in a source
// file the build generates, not on the compile lines, so that no other object depends on where
// the tree or the build folder lies and a second clone of the tree reuses the compiler cache.
// Every compile of the test programs includes this header first (-include), so a test names
// them as before: `.program = VEXA_BINARY_PATH`, `std::string(VEXA_SOURCE_DIR) + "/README.md"`.
#pragma once

namespace vexa::testing::build_paths {
extern const char* const kBinary;     // the vexa program
extern const char* const kDevServer;  // vexa-devserver
extern const char* const kSourceDir;  // the root of the source tree
}  // namespace vexa::testing::build_paths

#define VEXA_BINARY_PATH (::vexa::testing::build_paths::kBinary)
#define VEXA_DEVSERVER_PATH (::vexa::testing::build_paths::kDevServer)
#define VEXA_SOURCE_DIR (::vexa::testing::build_paths::kSourceDir)
