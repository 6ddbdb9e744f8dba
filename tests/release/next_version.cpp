// The release string of the "next release" build the release tests publish as an update: the
// same program, one patch release ahead.
#include "core/version.h"

namespace vorlik {

const char* const version = VORLIK_NEXT_VERSION;

}  // namespace vorlik
