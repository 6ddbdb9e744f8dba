#pragma once

// An app's environment as a dotenv file: read as people write them, written so that reading
// the result gives the same map back, and compared with the app's. Values are secrets: only
// names ever leave these functions in text meant to be shown.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "util/json.h"

namespace vorlik {

using EnvMap = std::map<std::string, std::string>;

// A dotenv file read whole.
struct DotenvFile {
  EnvMap vars;
  // Names given more than once (the last value wins), in byte order.
  std::vector<std::string> repeated;
};

// Reads `KEY=value` lines, `export KEY=value`, blank lines and comments (`#` first on a line, or
// after an unquoted value and a blank), single-quoted values (literal), double-quoted values
// (`\n`, `\"` and `\\` escapes, spanning lines) and CRLF line ends. A name matches
// [A-Za-z_][A-Za-z0-9_]*. Any line it cannot read is an error naming its number; a NUL byte or
// a value that is not UTF-8 is refused too.
Result<DotenvFile> parseDotenvFile(std::string_view text);

// True for a name a dotenv file can hold.
bool isEnvName(std::string_view name);

// The file for `vars`, one line each in byte order, quoted where a value needs it; an error
// names a key no dotenv file can hold.
Result<std::string> formatDotenvFile(const EnvMap& vars);

// How a file's variables differ from an app's: names only, each list in byte order.
struct EnvDiff {
  std::vector<std::string> added;      // in the file, not the app
  std::vector<std::string> changed;    // in both, with another value
  std::vector<std::string> unchanged;  // in both, same value
  std::vector<std::string> missing;    // in the app, not the file
  bool same() const { return added.empty() && changed.empty() && missing.empty(); }
};
EnvDiff diffEnv(const EnvMap& app, const EnvMap& file);

// The difference by name for a program: {added, changed, unchanged, only_on_app, repeated}.
Json envDiffJson(const EnvDiff& d, const DotenvFile& file);

// The app's environment after an import: the file's variables over the app's, and without the
// app's other names when `prune`.
EnvMap importedEnv(const EnvMap& app, const EnvMap& file, bool prune);

}  // namespace vorlik
