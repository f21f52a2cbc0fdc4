# Build constants: the release from project(VERSION) and the 7-character commit id of the tree.
find_package(Git QUIET)
set(VEXA_COMMIT "unknown")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND _commit)
    set(VEXA_COMMIT "${_commit}")
  endif()
endif()
if(NOT VEXA_DEFAULT_SERVER_URL)
  set(VEXA_DEFAULT_SERVER_URL "https://vt.vntrl.dev")
endif()
# The base64 ed25519 public key that self-updates must be signed with; VT_UPDATE_PUBLIC_KEY
# overrides it at run time. Empty: only a key from the environment is accepted.
set(VEXA_UPDATE_PUBLIC_KEY "" CACHE STRING "Base64 ed25519 public key of update signatures")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/build_info.cpp CONTENT [=[
#include "core/build_info.h"

namespace vexa::core {
const char* const Version = "@PROJECT_VERSION@";
const char* const CommitHash = "@VEXA_COMMIT@";
const char* const DefaultServerURL = "@VEXA_DEFAULT_SERVER_URL@";
const char* const UpdatePublicKey = "@VEXA_UPDATE_PUBLIC_KEY@";
}  // namespace vexa::core
]=] @ONLY)
