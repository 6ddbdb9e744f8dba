/*
 * Reads .env text into a name-to-value map and compares it with an app's current environment. From
 * that it finds the local names the app lacks, and builds both the complete environment and the
 * PATCH body that would set it.
 */
#include "deploy/env_check.h"

#include <algorithm>

#include "util/fs.h"
#include "util/text.h"

namespace vorlik {

EnvVars parseDotEnv(std::string_view text) {
  EnvVars vars;
  for (const std::string& raw : split(text, '\n')) {
    std::string line = trimSpace(raw);
    if (line.starts_with("export ")) {
      line = trimSpace(std::string_view(line).substr(7));
    }
    if (line.empty() || line[0] == '#') {
      continue;
    }
    size_t eq = line.find('=');
    // A line without '=' or with nothing before it ("=x") is dropped; a later line for the same
    // name overwrites an earlier one.
    if (eq == std::string::npos || eq == 0) {
      continue;
    }
    std::string name = trimSpace(std::string_view(line).substr(0, eq));
    std::string value = trimSpace(std::string_view(line).substr(eq + 1));
    // Quotes come off only when the first and last characters are the same quote: 'a' becomes a,
    // while 'a" keeps both.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    vars[std::move(name)] = std::move(value);
  }
  return vars;
}

Result<EnvVars> readDotEnv(const std::string& path) {
  auto text = readFile(path);
  if (!text) {
    return std::unexpected(text.error());
  }
  return parseDotEnv(*text);
}

void sortStrings(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
}

std::vector<std::string> missingEnvNames(const EnvVars& local, const EnvVars& appEnv) {
  std::vector<std::string> missing;
  for (const auto& [name, value] : local) {
    if (!appEnv.contains(name)) {
      missing.push_back(name);
    }
  }
  sortStrings(missing);
  return missing;
}

EnvVars completeEnv(const EnvVars& appEnv, const EnvVars& local,
                    const std::vector<std::string>& missing) {
  EnvVars all = appEnv;
  for (const std::string& name : missing) {
    auto it = local.find(name);
    if (it != local.end()) {
      // emplace never overwrites, so a name already in appEnv keeps the app's value even when it
      // is listed in `missing`.
      all.emplace(name, it->second);
    }
  }
  return all;
}

Json envPatchBody(const EnvVars& env) {
  Json inner = Json::object();
  for (const auto& [name, value] : env) {
    inner[name] = value;
  }
  return Json{{"env", std::move(inner)}};
}

}  // namespace vorlik
