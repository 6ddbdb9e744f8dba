/*
 * Checks the two cause tables that turn failure log text into an explanation. Every row's pattern
 * must compile, the tables keep their row counts, and sample logs resolve to the expected `what`
 * or to no cause. Each helper flattens a miss to an empty string, so one list of (log, expected)
 * pairs covers both hits and misses.
 */
#include "watch/causes.h"

#include <gtest/gtest.h>

namespace vorlik::test {
namespace {

// Returns the matched row's `what`, or "" when no row matches, so a miss equals an empty
// expectation; runtimeWhat does the same for the runtime table.
std::string buildWhat(std::string_view log) {
  auto c = explainBuildFailure(log);
  return c ? c->what : "";
}

std::string runtimeWhat(std::string_view log) {
  auto c = explainRuntimeFailure(log);
  return c ? c->what : "";
}

TEST(Causes, TablesHaveTheirRows) {
  // The counts pin the tables, so adding or removing a row means updating these numbers and the
  // log cases below.
  EXPECT_EQ(buildCauses.size(), 11u);
  EXPECT_EQ(runtimeCauses.size(), 6u);
  for (auto table : {buildCauses, runtimeCauses}) {
    for (const CauseRow& row : table) {
      EXPECT_TRUE(row.pattern.get().ok()) << row.pattern.pattern();
    }
  }
}

TEST(Causes, BuildLogs) {
  // Where a log matches two rows, the expectation shows which row wins. The two entrypoint cases
  // show that word order matters: "exec: permission denied: <script>" matches and "<script>:
  // Permission denied" does not.
  const std::pair<const char*, const char*> cases[] = {
      {"npm ERR! The `npm ci` command can only install with an existing package-lock.json",
       "`npm ci` needs a lockfile this project does not have"},
      {"npm error code EUSAGE: the `npm ci` command needs a lockfile",
       "`npm ci` needs a lockfile this project does not have"},
      // Row 2 comes before row 6.
      {"npm ERR! code ERESOLVE\nError: Cannot find module 'x'",
       "a package's peer dependency conflicts with what the project installs"},
      {"ERR_PNPM_NO_LOCKFILE Cannot install", "pnpm cannot install without pnpm-lock.yaml"},
      {"failed to compute cache key: \"/dist\" not found in build context",
       "the Dockerfile copies a file that is not in the upload"},
      {"pull access denied for nodee", "the base image cannot be pulled"},
      {"Error: Cannot find module 'express'", "a dependency is missing at runtime"},
      {"FATAL ERROR: Reached heap limit - JavaScript heap out of memory",
       "the build ran out of memory"},
      {"src/a.ts(3,1): error TS2322: Type 'x'", "TypeScript failed to compile"},
      {"exec: permission denied: ./docker-entrypoint.sh",
       "the entrypoint script is not executable"},
      {"/bin/sh: ./entrypoint.sh: Permission denied", ""},  // the script must come after
      {"Could not resolve host: registry.example", "the build could not reach the network"},
      {"write /var/lib/x: no space left on device", "the build host is out of disk"},
      {"everything is fine", ""},
  };
  for (const auto& [log, want] : cases) {
    EXPECT_EQ(buildWhat(log), want) << log;
  }
}

TEST(Causes, RuntimeLogs) {
  // Using std::string lets cases be built by concatenation. The DATABASE_URL pair bounds the gap:
  // 30 characters between "undefined" and "env" still match, while 31 do not. "localhost" is
  // reported the same way as 127.0.0.1.
  const std::pair<std::string, std::string> cases[] = {
      // Row 1 before row 2.
      {"Error: listen EADDRINUSE: address already in use 127.0.0.1:3000",
       "the port is already taken inside the container"},
      {"Listening on http://127.0.0.1:3000", "the app is listening on 127.0.0.1"},
      {"ready on localhost:3000", "the app is listening on 127.0.0.1"},
      {"code: 'MODULE_NOT_FOUND'", "a dependency is missing in the image"},
      {"connect ECONNREFUSED 10.0.0.5:5432", "the app cannot reach something it depends on"},
      {"PORT is not set in the environment", "a required environment variable is missing"},
      {"DATABASE_URL undefined" + std::string(30, '.') + "env",
       "a required environment variable is missing"},
      {"DATABASE_URL undefined" + std::string(31, '.') + "env", ""},
      {"exec /server: exec format error", "the image was built for a different CPU architecture"},
      {"", ""},
  };
  for (const auto& [log, want] : cases) {
    EXPECT_EQ(runtimeWhat(log), want) << log;
  }
}

TEST(Causes, SameTextDifferentTables) {
  // "MODULE_NOT_FOUND" matches a row in both tables. The ASSERT below stops the test before
  // dereferencing if either table missed.
  auto build = explainBuildFailure("MODULE_NOT_FOUND");
  auto runtime = explainRuntimeFailure("MODULE_NOT_FOUND");
  ASSERT_TRUE(build && runtime);
  EXPECT_EQ(build->what, "a dependency is missing at runtime");
  EXPECT_EQ(runtime->what, "a dependency is missing in the image");
  EXPECT_EQ(runtime->why,
            "It is probably in devDependencies, or the install step ran with --omit=dev. Move it "
            "to dependencies.");
}

}  // namespace
}  // namespace vorlik::test
