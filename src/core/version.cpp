/*
 * Holds this build's release string, fixed at compile time.
 */
#include "core/version.h"

namespace vorlik {

const char* const version = VORLIK_VERSION_STRING;

}  // namespace vorlik
