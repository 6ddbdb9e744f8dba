#pragma once

#include <optional>
#include <string>

#include "util/errors.h"

namespace vorlik {

// "not signed in"
extern const Sentinel errNotSignedIn;
// "control plane unreachable"
extern const Sentinel errUnreachable;

// The exit status for an error: the first code from the outside in, then the
// sentinels (2, 3), else 1.
int exitCodeFor(const Error& err);
int exitCodeFor(const std::optional<Error>& err);
// The one-line remedy for exit codes 2 to 6, empty otherwise.
std::string remedyFor(int code);

}  // namespace vorlik
