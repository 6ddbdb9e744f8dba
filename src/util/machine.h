#pragma once

#include <span>
#include <string>

#include "util/errors.h"

namespace vorlik {

// This machine's host name; empty when it has none or it cannot be read.
std::string systemHostName();

// Fills `out` from the kernel's random source; the error reads "read getrandom: …".
Status systemRandomBytes(std::span<unsigned char> out);

}  // namespace vorlik
