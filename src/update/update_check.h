#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"

namespace vorlik {

// Runs the update check; the caller leaves out the commands that run without it. When a newer
// release is published, prints the refusal on standard error and returns 6, the status to end
// with; otherwise returns nullopt. Every failure of the check is silent.
std::optional<int> enforceLatest(Env& env);

// The published release that `currentVersion` is older than, when the check is on and one is
// known; nullopt otherwise.
std::optional<std::string> outdatedBy(Env& env, std::string_view currentVersion);

// The refusal printed for an out-of-date build, ending with a line break.
std::string refusalText(std::string_view currentVersion, std::string_view latest,
                        std::string_view upgrade);

// The latest published version: a fresh cache entry, else the registry's
// answer (then cached); empty when unknown.
std::string latestPublished(Env& env);

// ~/.vorlik/update-check.json; empty when there is no home directory.
std::string updateCachePath(const Env& env);

// A cache entry read back.
struct CachedVersion {
  std::string version;
  // True when the entry is fresh (at most 60 s old, or stamped in the future) and not empty.
  bool found = false;
};

// The cached latest version, when the cache file holds a fresh entry.
CachedVersion readUpdateCache(Env& env);

// Stores `version` stamped with the current time; failures are ignored.
void writeUpdateCache(Env& env, std::string_view version);

// The command that upgrades the installation whose executable is at
// `executablePath` (symbolic links resolved here): npm under a node_modules
// folder, the install script otherwise.
std::string upgradeCommand(const Env& env, const std::string& executablePath);

// The running program's path as the system reports it; empty when unknown.
std::string runningExecutable();

// True when version `a` is newer than `b`.
bool newerThan(std::string_view a, std::string_view b);

// Major, minor and patch of a version text; 0, 0, 0 when any part is not a number.
std::array<int64_t, 3> versionParts(std::string_view text);

}  // namespace vorlik
