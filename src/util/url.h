#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/errors.h"

namespace vorlik {

// True when `url` starts with http:// or https:// (scheme in any case): the only schemes the
// program speaks.
bool isHTTPURL(std::string_view url);

// The origin of an http:// or https:// URL: scheme and host in lower case and the port, the
// default one written out ("https://api.example:443"); user information left out. Empty for
// any other URL.
std::string urlOrigin(std::string_view url);

// `url` as it may be shown: a user name and password before the host, and the values of
// query parameters that carry secrets (token, access_token, password, …), replaced by ***.
std::string redactURL(std::string_view url);

// `s` as one path segment (RFC 3986): unreserved characters and sub-delimiters
// stay, every other byte becomes %XX, so "/", "?", "#" and "%" cannot change
// which path is addressed.
std::string escapePathSegment(std::string_view s);

// `s` as the user or password of a URI's userinfo: only unreserved characters
// stay, every other byte becomes %XX.
std::string escapeUserinfo(std::string_view s);

// Form encoding of a query value: unreserved characters kept, a space as "+", the rest %XX.
std::string queryEscape(std::string_view s);

// Percent-decodes `s` ("+" a space when `plusIsSpace`); nullopt on a malformed escape.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);

// A query string decoded as a form: pairs split at "&", "+" as a space, percent escapes decoded.
// Pairs with a ";" or a malformed escape are skipped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw);

// Equality that takes the same time wherever the first difference lies.
bool constantTimeEqual(std::string_view a, std::string_view b);

// An identifier encoded as one path segment; empty, "." and ".." are refused
// because a server folds them into another path.
Result<std::string> pathSegment(std::string_view id);

// True when `url` is plain http:// to a host that is not this machine's
// loopback (localhost, 127.0.0.0/8, ::1): what is sent there can be read on
// the way.
bool isPlainRemoteHTTP(std::string_view url);

}  // namespace vorlik
