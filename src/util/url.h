#pragma once

#include <string>
#include <string_view>

#include "util/errors.h"

namespace vorlik {

// `s` as one path segment (RFC 3986): unreserved characters and sub-delimiters
// stay, every other byte becomes %XX, so "/", "?", "#" and "%" cannot change
// which path is addressed.
std::string escapePathSegment(std::string_view s);

// `s` as the user or password of a URI's userinfo: only unreserved characters
// stay, every other byte becomes %XX.
std::string escapeUserinfo(std::string_view s);

// An identifier encoded as one path segment; empty, "." and ".." are refused
// because a server folds them into another path.
Result<std::string> pathSegment(std::string_view id);

// True when `url` is plain http:// to a host that is not this machine's
// loopback (localhost, 127.0.0.0/8, ::1): what is sent there can be read on
// the way.
bool isPlainRemoteHTTP(std::string_view url);

}  // namespace vorlik
