#pragma once

#include <map>
#include <string>
#include <vector>

#include "util/errors.h"
#include "util/json.h"

namespace vorlik {

// Variables by name; a std::map keeps names in byte order.
using EnvVars = std::map<std::string, std::string>;

// Reads a .env file: "NAME=value" lines, an optional "export " before them,
// "#" comment lines, surrounding blanks dropped and one pair of matching
// quotes around a value removed; nothing else is unescaped. Fails only when
// the file cannot be read. Values are secrets: never print them.
Result<EnvVars> readDotEnv(const std::string& path);
// The same, over the text of such a file.
EnvVars parseDotEnv(std::string_view text);

// Sorts names in ascending byte order, in place.
void sortStrings(std::vector<std::string>& names);

// The names of `local` that `appEnv` lacks (presence only, values never
// compared), in byte order.
std::vector<std::string> missingEnvNames(const EnvVars& local, const EnvVars& appEnv);

// The app's complete environment after a push: all it had, unchanged, plus
// each of `missing` with its value from `local`.
EnvVars completeEnv(const EnvVars& appEnv, const EnvVars& local,
                    const std::vector<std::string>& missing);

// The PATCH body that sets `env` on an app: {"env": {...}}, keys in byte order.
Json envPatchBody(const EnvVars& env);

}  // namespace vorlik
