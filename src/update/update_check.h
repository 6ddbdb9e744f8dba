#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// How the running program was installed.
enum class InstallKind { Apt, Npm, Script, Source };

// What the file system says about the program's real path.
struct InstallFacts {
  bool listedByDpkg = false;            // the path is among the vorlik package's files
  std::vector<std::string> scriptDirs;  // folders the install script puts the program in
};

// The installation that holds the program at `realPath` (links resolved): npm inside a
// node_modules/vorlik-cli folder, the .deb when dpkg lists it, the install script in one of its
// folders, a source build otherwise.
InstallKind installKindOf(std::string_view realPath, const InstallFacts& facts);

// True when `listFile` (a dpkg file list) has `path` as one of its lines.
bool listedIn(const std::string& listFile, std::string_view path);

// The command that upgrades the installation whose executable is at `executablePath`
// (relative to the working directory, symbolic links resolved here).
std::string upgradeCommand(const Env& env, const std::string& executablePath,
                           const std::string& dpkgList = "/var/lib/dpkg/info/vorlik.list");

// The running program's path as the system reports it; empty when unknown.
std::string runningExecutable();

// True when version `a` is newer than `b`.
bool newerThan(std::string_view a, std::string_view b);

// Major, minor and patch of a version text; 0, 0, 0 when any part is not a number.
std::array<int64_t, 3> versionParts(std::string_view text);

}  // namespace vorlik
