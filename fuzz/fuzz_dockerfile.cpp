// EXPOSE and COPY parsing and the npm ci guard over arbitrary Dockerfiles.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "deploy/checks.h"
#include "deploy/ignore.h"
#include "deploy/stack.h"
#include "fuzz_check.h"

using vorlik::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto port = vorlik::exposedPort(text)) {
    require(*port >= 0 && *port <= 99999, "EXPOSE port out of its digits");
  }
  for (const vorlik::CopyLine& c : vorlik::copyLines(text)) {
    require(text.find(c.source) != std::string_view::npos, "COPY source not in the text");
  }
  vorlik::IgnorePredicate ignored(vorlik::parseDockerignore("*.md\n!README.md\ndist\n"));
  (void)vorlik::excludedCopySources(text, ignored);
  if (vorlik::unguardedNpmCI(text)) {
    std::string guarded = vorlik::guardNpmCI(text);
    require(guarded.size() >= text.size() || text.find("npm ci") != std::string_view::npos,
            "guard lost text");
  }
  return 0;
}
