/*
 * Hands back the program and source paths the build defines as macros, refusing to compile without
 * them, and counts an empty or "dev" build version as a development build.
 */
#include "support/build_paths.h"

#include <string_view>

#if !defined(VORLIK_BINARY) || !defined(DEVPLANE_BINARY) || !defined(VORLIK_SOURCE_DIR)
#error "the build names the programs under test and the source folder"
#endif

namespace vorlik::test {

const char* vorlikBinary() {
  return VORLIK_BINARY;
}

const char* devplaneBinary() {
  return DEVPLANE_BINARY;
}

const char* sourceDir() {
  return VORLIK_SOURCE_DIR;
}

bool developmentBuild() {
  std::string_view version = VORLIK_BUILD_VERSION;
  return version.empty() || version == "dev";
}

}  // namespace vorlik::test
