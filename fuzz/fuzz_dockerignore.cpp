// .dockerignore rules, the pattern matcher and path cleaning. The first line is a path, the
// rest a .dockerignore text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "deploy/ignore.h"
#include "fuzz_check.h"
#include "util/match.h"

using vorlik::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t cut = text.find('\n');
  std::string_view path = text.substr(0, cut);
  std::string_view rules =
      cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);

  std::string clean = vorlik::cleanPath(path);
  require(!clean.empty(), "cleanPath gave an empty path");
  require(vorlik::cleanPath(clean) == clean, "cleanPath is not idempotent");
  require(clean.find("//") == std::string::npos, "cleanPath left a double slash");

  // A pattern without special characters matches exactly itself.
  if (path.find_first_of("*?[\\") == std::string_view::npos) {
    require(vorlik::matchPattern(path, path), "a plain pattern misses itself");
  }
  (void)vorlik::matchPattern(path, rules);
  (void)vorlik::matchPattern(rules, path);

  auto parsed = vorlik::parseDockerignore(rules);
  require(parsed.size() >= vorlik::builtinRules.size(), "built-in rules lost");
  vorlik::IgnorePredicate ignored(parsed);
  bool out = ignored(path);
  bool any = false;
  for (const vorlik::Rule& r : parsed) {
    any = any || vorlik::ruleMatches(r.pattern, path);
  }
  require(!out || any, "ignored without a matching rule");
  // Without "!" lines nothing is taken back: the built-in rules hold.
  if (rules.find('!') == std::string_view::npos) {
    require(ignored(".git") && ignored("node_modules"), "built-in rule dropped");
  }
  return 0;
}
