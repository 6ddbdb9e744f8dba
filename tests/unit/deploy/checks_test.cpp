/*
 * Tests for the Dockerfile and project checks: port verdicts, spotting an `npm ci` with no
 * lockfile guard, lockfile absence, the rewrite that wraps `npm ci` in a lockfile test, COPY line
 * parsing, and which COPY sources the ignore rules leave out. The guard rewrite is checked two
 * ways. Its output must equal the expected text exactly. Every RUN script in that output, pulled
 * out by runScripts, must also pass `sh -n` through shellAccepts, so a rewrite that reads well but
 * breaks the shell still fails.
 */
#include "deploy/checks.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"
#include "support/run_vorlik.h"

namespace vorlik::test {
namespace {

TEST(ComparePorts, Verdicts) {
  // A first port of 0 gives Unknown whatever the second is. A nonzero first port with no second
  // gives NoApp; otherwise equality picks Matches or Mismatch.
  EXPECT_EQ(comparePorts(0, 3000), PortVerdict::Unknown);
  EXPECT_EQ(comparePorts(0, std::nullopt), PortVerdict::Unknown);
  EXPECT_EQ(comparePorts(3000, std::nullopt), PortVerdict::NoApp);
  EXPECT_EQ(comparePorts(3000, 3000), PortVerdict::Matches);
  EXPECT_EQ(comparePorts(3000, 8080), PortVerdict::Mismatch);
}

TEST(UnguardedNpmCI, LineBased) {
  // The check is per line and case sensitive: a line mentioning `npm ci` counts, even in a
  // comment, unless that same line names package-lock.json; a COPY of the lockfile on an earlier
  // line does not guard it.
  const std::pair<const char*, bool> cases[] = {
      {"RUN npm ci\n", true},
      {"RUN npm ci", true},
      {"# npm ci is run below\nRUN npm install\n", true},  // comment lines count
      {"RUN npm ci # see package-lock.json\n", false},
      {"RUN if [ -f package-lock.json ]; then npm ci; fi\n", false},
      {"RUN npm install\n", false},
      {"RUN NPM CI\n", false},
      {"COPY package-lock.json ./\nRUN npm ci\n", true},  // another line does not guard it
      {"", false},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(unguardedNpmCI(text), want) << text;
  }
}

TEST(LockfileMissing, OnlyAbsenceCounts) {
  TempDir dir;
  // Only existence matters: a directory named package-lock.json counts as present, and a folder
  // that does not exist reports the lockfile missing.
  EXPECT_TRUE(lockfileMissing(dir.path()));
  std::filesystem::create_directory(dir.file("package-lock.json"));
  EXPECT_FALSE(lockfileMissing(dir.path()));
  EXPECT_TRUE(lockfileMissing(dir.file("no-such-folder")));
}

// The shell text of every RUN instruction in `dockerfile`, continuation lines included.
std::vector<std::string> runScripts(const std::string& dockerfile) {
  std::vector<std::string> scripts;
  size_t at = 0;
  // "RUN " counts only at the very start or right after a newline; elsewhere, as inside "echo RUN
  // x", the search skips its four characters and goes on.
  while ((at = dockerfile.find("RUN ", at)) != std::string::npos) {
    if (at != 0 && dockerfile[at - 1] != '\n') {
      at += 4;
      continue;
    }
    size_t end = at;
    // Each newline preceded by a backslash continues the instruction, so the search resumes past
    // it until a plain newline or the end of the text.
    for (;;) {
      end = dockerfile.find('\n', end);
      // The end == 0 test keeps the backslash check from reading before the string when the text
      // starts with a newline.
      if (end == std::string::npos || end == 0 || dockerfile[end - 1] != '\\') {
        break;
      }
      ++end;
    }
    // A length of npos takes the rest of the text, covering a last line with no newline.
    std::string script = dockerfile.substr(at + 4, end == std::string::npos ? end : end - at - 4);
    // Docker takes the RUN flags and the carriage returns of Windows line ends off.
    while (script.starts_with("--")) {
      // Drops one leading flag such as --mount=..., up to and including the first space.
      script.erase(0, script.find(' ') + 1);
    }
    std::erase(script, '\r');
    scripts.push_back(script);
    // The next search starts at the newline that ended this instruction, so its continuation lines
    // are never searched again.
    at = end == std::string::npos ? dockerfile.size() : end;
  }
  return scripts;
}

// True when `sh -n` accepts the script.
bool shellAccepts(const std::string& script) {
  // `-n` makes sh parse the script without running it, and `-c` passes the script as text;
  // inherited streams put any syntax error in the test log.
  Process sh = Process::start({.binary = "/bin/sh",
                               .name = "sh",
                               .args = {"-n", "-c", script},
                               .in = Stream::inherit(),
                               .out = Stream::inherit(),
                               .err = Stream::inherit(),
                               .ownSession = false});
  return Process::exitCodeOf(sh.wait()) == 0;
}

TEST(GuardNpmCI, RewritesIntoValidShell) {
  const std::string guard =
      "RUN if [ -f package-lock.json ]; then npm ci; else npm install --no-audit --no-fund; fi";
  const std::string withDev =
      "RUN if [ -f package-lock.json ]; then npm ci --omit=dev; else npm install --omit=dev "
      "--no-audit --no-fund; fi";
  // The `npm ci` command and its flags, up to a shell operator, redirect or comment, become the
  // if/else; the flags go to both branches, and the rest of the line follows `fi`. The `;` inside
  // the quoted registry URL does not end the command. CRLF line ends survive. A continuation right
  // after `ci` still rewrites, while `ci\-x`, lowercase `run` and a RUN with flags are left alone.
  const std::pair<std::string, std::string> cases[] = {
      {"RUN npm ci\n", guard + "\n"},
      {"RUN npm ci && npm run build\n", guard + " && npm run build\n"},
      {"RUN npm ci --omit=dev\n", withDev + "\n"},
      {"RUN npm ci --omit=dev && npm run build; echo done\n",
       withDev + " && npm run build; echo done\n"},
      {"RUN npm ci   --omit=dev;npm test\n", withDev + ";npm test\n"},
      {"RUN npm ci --omit=dev || true\n", withDev + " || true\n"},
      {"RUN npm ci --omit=dev > /tmp/npm.log 2>&1\n", withDev + " > /tmp/npm.log 2>&1\n"},
      {"RUN npm ci --omit=dev # production only\n", withDev + " # production only\n"},
      {"RUN npm ci \\\n    && npm run build\n", guard + " \\\n    && npm run build\n"},
      {"RUN npm ci --omit=dev \\\n    && npm run build\n", withDev + " \\\n    && npm run build\n"},
      {"RUN npm ci --registry='https://r.example/a;b' && npm test\n",
       "RUN if [ -f package-lock.json ]; then npm ci --registry='https://r.example/a;b'; else npm "
       "install --registry='https://r.example/a;b' --no-audit --no-fund; fi && npm test\n"},
      {"FROM node\r\nRUN npm ci\r\nCMD [\"npm\", \"start\"]\r\n",
       "FROM node\r\n" + guard + "\r\nCMD [\"npm\", \"start\"]\r\n"},
      {"RUN npm ci\nRUN npm ci --omit=dev\n", guard + "\n" + withDev + "\n"},
      {"RUN npm ci", guard},
      // Not the exact instruction: left as written.
      {"RUN npm cit\n", "RUN npm cit\n"},
      {"RUN npm ci\\-x --omit=dev\n", "RUN npm ci\\-x --omit=dev\n"},
      {"RUN npm ci\\\n    && npm run build\n", guard + "\\\n    && npm run build\n"},
      {"run npm ci\n", "run npm ci\n"},
      {"RUN --mount=type=cache,target=/root/.npm npm ci\n",
       "RUN --mount=type=cache,target=/root/.npm npm ci\n"},
  };
  for (const auto& [in, want] : cases) {
    std::string got = guardNpmCI(in);
    EXPECT_EQ(got, want) << in;
    // Every RUN script in the rewritten text is checked, not just the changed one, so a rewrite
    // that breaks a continuation is caught too.
    for (const std::string& script : runScripts(got)) {
      EXPECT_TRUE(shellAccepts(script)) << "sh -n refuses: " << script;
    }
  }
}

TEST(CopyLines, PatternGroups) {
  // Lines are matched after leading spaces and in any case, but a COPY inside a RUN or FROM is
  // not. Options starting with "--" are kept with their trailing space; the source is the next
  // word. The JSON form gives its first token raw, and "COPY last", having no destination, gives
  // nothing.
  auto lines = copyLines(
      "FROM node AS deps\n"
      "COPY --from=deps /app/node_modules ./node_modules\n"
      "  copy --chown=node:node --chmod=644 src ./src\n"
      "COPY . .\n"
      "COPY [\"a.txt\", \"/b\"]\n"
      "RUN echo COPY x y\n"
      "COPY package*.json ./\n"
      "COPY last");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : lines) {
    got.emplace_back(c.options, c.source);
  }
  std::vector<std::pair<std::string, std::string>> want = {
      {"--from=deps ", "/app/node_modules"},
      {"--chown=node:node --chmod=644 ", "src"},
      {"", "."},
      {"", "[\"a.txt\","},
      {"", "package*.json"},
  };
  EXPECT_EQ(got, want);
}

TEST(ExcludedCopySources, ReportsWhatTheRulesLeaveOut) {
  IgnorePredicate excluded(parseDockerignore("dist\n*.json\n"));
  // Sources excluded by the rules are reported as written, in file order. Those copied with --from
  // (in any case), ".", the absolute path and the kept "src" are not. node_modules is excluded by
  // a built-in rule and package*.json by "*.json".
  auto found = excludedCopySources(
      "FROM node AS builder\n"
      "COPY --from=builder /app ./\n"
      "COPY --chown=1 --FROM=deps dist ./dist\n"
      "COPY . .\n"
      "COPY /etc/hosts ./\n"
      "COPY node_modules ./node_modules\n"
      "COPY ./dist /usr/share/nginx/html\n"
      "COPY package*.json ./\n"
      "COPY src ./src\n",
      excluded);
  EXPECT_EQ(found, (std::vector<std::string>{"node_modules", "./dist", "package*.json"}));
}

}  // namespace
}  // namespace vorlik::test
