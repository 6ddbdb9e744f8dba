#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devplane/tarball.h"

namespace vorlik::devplane {

// One Dockerfile instruction with its continuation lines joined.
struct Instruction {
  std::string keyword;  // upper case, such as "COPY"
  std::string args;     // the rest of the instruction, trimmed
};

// The instructions of a Dockerfile: comments and blank lines dropped, lines ending in "\"
// joined with the next.
std::vector<Instruction> parseDockerfile(std::string_view text);

// The port of the first line "EXPOSE <2 to 5 digits>" (any letter case), or 0.
int exposedPort(std::string_view dockerfile);

// The folder whose index.html the app serves: "" (the top), "public", "dist" or "build";
// nullopt when none of them holds an index.html.
std::optional<std::string> siteFolder(const std::vector<TarEntry>& entries);

// What building an archive gives: the log, line by line, and the outcome.
struct BuildPlan {
  std::vector<std::string> lines;
  bool succeeded = false;
  int exposePort = 0;
  std::optional<std::string> site;
};

// Plays a build of the archive the way the builder's tool would report it: one step per
// instruction, or the tool's own error where the archive would break a real build (no
// Dockerfile, `npm ci` without a lockfile, a COPY or ADD source missing from the archive).
// `tag` names the image; `seed` makes the layer ids of one build distinct from another's.
BuildPlan planBuild(const TarListing& listing, std::string_view tag, std::string_view seed,
                    uint64_t contextBytes);

}  // namespace vorlik::devplane
