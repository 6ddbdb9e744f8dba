#pragma once

namespace vorlik {

// The release string of this build ("dev" for a development build).
extern const char* const version;

}  // namespace vorlik
