#pragma once

#include <string>
#include <string_view>

#include "util/json.h"

// The one filter every tool result passes on its way out: outside text cleaned of control
// sequences, and secrets masked unless the call may and did ask to see them.
namespace vorlik {

// Whether a member named `key` holds a credential (a password, secret, token or private key).
bool isCredentialKey(std::string_view key);
// `text` with the password of every URI in it ("scheme://user:password@host") as "***".
std::string maskUriPasswords(std::string_view text);
// `value` with every string cleaned as a log line read by no terminal; when `mask`, the values of
// an "env" object and of credential members are "***" and URI passwords are masked.
Json filteredValue(const Json& value, bool mask);
// A CallToolResult with filteredValue applied to its structured content and to each text block
// (a block that holds JSON is filtered as JSON, so it stays equal to the structured content).
Json filteredResult(const Json& result, bool mask);

}  // namespace vorlik
