#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/ignore.h"

namespace vorlik {

// The text that replaces an unguarded "RUN npm ci".
inline constexpr std::string_view kNpmGuard =
    "RUN if [ -f package-lock.json ]; then npm ci; else npm install --no-audit --no-fund; fi";

// How the "Port" step sees the image's port against the app's.
enum class PortVerdict {
  Unknown,   // the image's port reads as 0: assume 8080
  NoApp,     // no linked app: traffic will go to the image's port
  Matches,   // the app routes to the image's port
  Mismatch,  // the app routes elsewhere: offer to change it
};
// Compares the image's `port` with the linked app's port (none when unlinked).
PortVerdict comparePorts(int port, std::optional<int64_t> appPort);

// True when some line mentions "npm ci" without "package-lock.json" (plain,
// case-sensitive search; comment lines count).
bool unguardedNpmCI(std::string_view dockerfile);

// True when root/package-lock.json does not exist; any other stat failure counts as present.
bool lockfileMissing(const std::string& root);

// The Dockerfile with every "RUN npm ci" replaced by the guard: npm options
// written right after it move into both branches, and whatever follows them
// on the line (from "&&", ";", "|" and the like) stays after "fi". An
// occurrence followed by more letters ("RUN npm cix") is left alone.
std::string guardNpmCI(std::string_view dockerfile);

// One COPY instruction as the COPY pattern reads it.
struct CopyLine {
  std::string options;  // the "--flag " run before the first source, blanks included
  std::string source;   // the first source as written
};
// Every match of the COPY pattern, first to last.
std::vector<CopyLine> copyLines(std::string_view dockerfile);

// The COPY sources (as written) that `excluded` leaves out of the upload.
// Copies from another stage, "." and absolute sources are never reported.
std::vector<std::string> excludedCopySources(std::string_view dockerfile,
                                             const IgnorePredicate& excluded);

}  // namespace vorlik
