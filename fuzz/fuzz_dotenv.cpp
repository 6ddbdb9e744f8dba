// .env reading: names and values are single lines, every name is non-empty, and the PATCH body
// built from them encodes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "deploy/env_check.h"
#include "fuzz_check.h"
#include "util/json.h"

using vorlik::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vorlik::EnvVars vars = vorlik::parseDotEnv(text);
  for (const auto& [name, value] : vars) {
    require(!name.empty(), "empty name");
    require(name.find('\n') == std::string::npos, "line feed in a name");
    require(value.find('\n') == std::string::npos, "line feed in a value");
  }
  // Half of the names are already on the app: the push completes the rest.
  vorlik::EnvVars app;
  bool odd = false;
  for (const auto& [name, value] : vars) {
    if (odd) {
      app[name] = "old";
    }
    odd = !odd;
  }
  auto missing = vorlik::missingEnvNames(vars, app);
  require(missing.size() + app.size() == vars.size(), "missing names miscounted");
  vorlik::EnvVars full = vorlik::completeEnv(app, vars, missing);
  require(full.size() == vars.size(), "completed environment miscounted");
  (void)vorlik::encodeJson(vorlik::envPatchBody(full));
  return 0;
}
