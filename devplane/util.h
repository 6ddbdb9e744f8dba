#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace vorlik::devplane {

// Milliseconds since the Unix epoch.
int64_t nowMs();
// A time in milliseconds as RFC 3339 in UTC with seconds, such as "2026-01-02T03:04:05Z".
std::string rfc3339(int64_t ms);
// `n` random bytes from the kernel's cryptographic source as lowercase hex.
std::string randomHex(size_t n);
// A random text of `n` characters drawn from `alphabet`, without modulo bias.
std::string randomFrom(std::string_view alphabet, size_t n);
// `s` with &, <, >, " and ' turned into entities, for HTML text and attributes.
std::string htmlEscape(std::string_view s);
// Removes `path` and everything below it without following links; missing is fine.
void removeTree(const std::string& path);

}  // namespace vorlik::devplane
