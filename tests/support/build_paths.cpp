#include "support/build_paths.h"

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

}  // namespace vorlik::test
