/*
 * Predicts what the classic Docker builder would print for a build context without running it.
 * planBuild parses the Dockerfile from the tar listing into instructions, refuses it the way the
 * daemon does when it is missing, empty or opens badly, then walks the steps. Each COPY or ADD
 * source is checked against the set of context paths, and a RUN of npm ci fails when no lockfile
 * is present. Layer and container ids come from hashing a seed with the step number, so one seed
 * gives the same ids within a run. A successful plan also carries the exposed port and any static
 * site folder.
 */
#include "devplane/build_plan.h"

#include <cstdio>
#include <functional>
#include <set>

#include "util/json.h"
#include "util/match.h"
#include "util/text.h"

namespace vorlik::devplane {
namespace {

// Unlike full whitespace, a newline is excluded, since input is already split on lines.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// Hashes "seed#step", prints all 16 hex digits and keeps the first 12, the length of a short
// Docker id.
std::string layerId(std::string_view seed, size_t step) {
  size_t h = std::hash<std::string>{}(std::string(seed) + "#" + std::to_string(step));
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016zx", h);
  return std::string(buf, 12);
}

// Decimal units as Docker prints them: 999 gives "999B", 1500 gives "1.5kB", 250000000 gives
// "250.0MB".
std::string humanBytes(uint64_t n) {
  char buf[32];
  if (n < 1000) {
    std::snprintf(buf, sizeof buf, "%lluB", static_cast<unsigned long long>(n));
  } else if (n < 1000ull * 1000) {
    std::snprintf(buf, sizeof buf, "%.1fkB", static_cast<double>(n) / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.1fMB", static_cast<double>(n) / 1e6);
  }
  return buf;
}

// Sources and destination of a COPY or ADD, without its "--" options; `from` is set when
// the instruction copies from another stage or image.
struct CopyArgs {
  std::vector<std::string> sources;
  bool from = false;
};

// Leading "--" options are dropped, noting only --from=. The rest is a JSON array or
// whitespace-separated words, and the last word, the destination, is removed. "--chown=1 a.txt b/
// /app/" yields sources a.txt and b/. Fewer than two words yield no sources.
CopyArgs copyArgs(const std::string& args) {
  CopyArgs out;
  std::vector<std::string> words;
  std::string rest = trimSpace(args);
  while (rest.starts_with("--")) {
    size_t end = rest.find_first_of(" \t");
    std::string opt = rest.substr(0, end);
    if (toLower(opt).starts_with("--from=")) {
      out.from = true;
    }
    rest = end == std::string::npos ? "" : trimSpace(rest.substr(end));
  }
  if (rest.starts_with("[")) {
    if (auto arr = parseJson(rest); arr && arr->is_array()) {
      for (const auto& v : *arr) {
        if (v.is_string()) {
          words.push_back(v.get<std::string>());
        }
      }
    }
  } else {
    words = fields(rest);
  }
  if (words.size() >= 2) {
    words.pop_back();
    out.sources = std::move(words);
  }
  return out;
}

bool isRemote(std::string_view src) {
  return src.starts_with("http://") || src.starts_with("https://") || src.starts_with("git@");
}

bool hasGlob(std::string_view s) {
  return s.find_first_of("*?[") != std::string_view::npos;
}

// The failure text of a missing source, in the classic builder's words; empty when present.
std::string missingSource(const std::string& keyword, std::string src,
                          const std::set<std::string>& paths) {
  std::string prefix = keyword + " failed: ";
  // Leading "./" and "/" are stripped, so "/src" and "./src" both check as "src".
  while (src.starts_with("./")) {
    src.erase(0, 2);
  }
  while (src.starts_with("/")) {
    src.erase(0, 1);
  }
  std::string clean = cleanPath(src);
  // The context root always exists.
  if (clean == ".") {
    return "";
  }
  if (clean == ".." || clean.starts_with("../")) {
    return prefix + "forbidden path outside the build context: " + src + " ()";
  }
  // A glob passes when any context path matches it.
  if (hasGlob(clean)) {
    for (const std::string& p : paths) {
      if (matchPattern(clean, p)) {
        return "";
      }
    }
    return prefix + "no source files were specified";
  }
  if (paths.contains(clean)) {
    return "";
  }
  // A folder exists when any path lies under it; the set is sorted, so lower_bound("src/") lands
  // on the first such path, e.g. "src/a.ts".
  auto it = paths.lower_bound(clean + "/");
  if (it != paths.end() && it->starts_with(clean + "/")) {
    return "";
  }
  return prefix + "file not found in build context or excluded by .dockerignore: stat " + clean +
         ": file does not exist";
}

bool runsUnguardedNpmCi(const std::string& args) {
  // Only the first "npm ci" is examined, and only when a word ends right after it, so "npm cio"
  // does not count. Any mention of package-lock.json in the command counts as a guard.
  size_t at = args.find("npm ci");
  if (at == std::string::npos) {
    return false;
  }
  size_t after = at + 6;
  bool wordEnds = after == args.size() || !(std::isalnum(static_cast<unsigned char>(args[after])) ||
                                            args[after] == '-' || args[after] == '_');
  return wordEnds && args.find("package-lock.json") == std::string::npos;
}

}  // namespace

std::vector<Instruction> parseDockerfile(std::string_view text) {
  std::vector<Instruction> out;
  std::string pending;
  // Splits an assembled line at its first space or tab into an upper-cased keyword and trimmed
  // arguments.
  auto flush = [&] {
    std::string line = trimSpace(pending);
    pending.clear();
    if (line.empty()) {
      return;
    }
    size_t end = 0;
    while (end < line.size() && !isBlank(line[end]) && line[end] != ' ') {
      ++end;
    }
    out.push_back({toUpper(line.substr(0, end)), trimSpace(line.substr(end))});
  };
  for (const std::string& raw : split(text, '\n')) {
    std::string line = raw;
    while (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    std::string trimmed = trimSpace(line);
    if (trimmed.starts_with("#")) {
      continue;  // comments may sit between continuation lines too
    }
    // A blank line while an instruction is pending falls through, adds nothing and ends that
    // instruction.
    if (pending.empty() && trimmed.empty()) {
      continue;
    }
    std::string body = line;
    size_t endTrim = body.find_last_not_of(" \t");
    // A trailing backslash, after trailing blanks, continues the instruction; the pieces are
    // joined with one space.
    if (endTrim != std::string::npos && body[endTrim] == '\\') {
      pending += body.substr(0, endTrim);
      pending += ' ';
      continue;
    }
    pending += body;
    flush();
  }
  flush();
  return out;
}

int exposedPort(std::string_view dockerfile) {
  for (const std::string& raw : split(dockerfile, '\n')) {
    std::string_view line = raw;
    size_t i = 0;
    while (i < line.size() && (isBlank(line[i]) || line[i] == '\f' || line[i] == '\v')) {
      ++i;
    }
    // Needs at least seven characters from the first non-blank one: the keyword and one more.
    if (line.size() - i < 7 || toUpper(line.substr(i, 6)) != "EXPOSE") {
      continue;
    }
    i += 6;
    size_t blanks = i;
    while (i < line.size() && isBlank(line[i])) {
      ++i;
    }
    // EXPOSE must be followed by a blank, so "EXPOSED" and "EXPOSE8080" are skipped.
    if (i == blanks) {
      continue;
    }
    size_t digits = 0;
    int port = 0;
    // Reads at most five digits, so "EXPOSE 8080/tcp" gives 8080; fewer than two digits skip the
    // line. The first line that yields a port wins; none gives 0.
    while (i < line.size() && digits < 5 && std::isdigit(static_cast<unsigned char>(line[i]))) {
      port = port * 10 + (line[i] - '0');
      ++digits;
      ++i;
    }
    if (digits >= 2) {
      return port;
    }
  }
  return 0;
}

std::optional<std::string> siteFolder(const std::vector<TarEntry>& entries) {
  std::set<std::string> indexes;
  for (const TarEntry& e : entries) {
    // Directories are left out, so only an actual index.html counts.
    if (e.type == EntryType::File || e.type == EntryType::Symlink ||
        e.type == EntryType::Hardlink) {
      indexes.insert(e.path);
    }
  }
  // The context root is tried first, then public, dist and build; the first with an index.html
  // wins, and the root comes back as an empty string.
  for (const char* folder : {"", "public", "dist", "build"}) {
    std::string index = std::string(folder) + (*folder ? "/" : "") + "index.html";
    if (indexes.contains(index)) {
      return std::string(folder);
    }
  }
  return std::nullopt;
}

namespace {

// What the daemon answers for a Dockerfile it will not start: missing, empty, or not opening
// with FROM or ARG. Nothing when it takes it.
std::optional<std::string> dockerfileRefusal(const std::optional<std::string>& dockerfile,
                                             const std::vector<Instruction>& steps) {
  if (!dockerfile) {
    return "unable to prepare context: unable to evaluate symlinks in Dockerfile path: lstat "
           "/workspace/Dockerfile: no such file or directory";
  }
  if (steps.empty()) {
    return "failed to solve with frontend dockerfile.v0: file with no instructions";
  }
  if (steps.front().keyword != "FROM" && steps.front().keyword != "ARG") {
    return "Error response from daemon: Dockerfile parse error line 1: unknown instruction: " +
           steps.front().keyword;
  }
  return std::nullopt;
}

// The failure of a COPY or ADD step whose source the context lacks; empty when there is none.
std::string copyFailure(const Instruction& in, const std::set<std::string>& paths) {
  if (in.keyword != "COPY" && in.keyword != "ADD") {
    return "";
  }
  CopyArgs copy = copyArgs(in.args);
  // A --from copy reads another stage or image, not the context, so its sources are not checked.
  if (copy.from) {
    return "";
  }
  for (const std::string& src : copy.sources) {
    // Remote sources of ADD are fetched at build time and are not looked up in the context.
    if (in.keyword == "ADD" && isRemote(src)) {
      continue;
    }
    std::string failure = missingSource(in.keyword, src, paths);
    if (!failure.empty()) {
      return failure;
    }
  }
  return "";
}

// What `npm ci` prints without a lockfile, then the daemon's verdict on the step.
void appendNpmCiFailure(std::vector<std::string>& lines, const std::string& args) {
  // NOLINTBEGIN(bugprone-suspicious-missing-comma): two long output lines are wrapped literals
  for (const char* line : {
           "npm ERR! code EUSAGE",
           "npm ERR! ",
           "npm ERR! The `npm ci` command can only install with an existing "
           "package-lock.json or",
           "npm ERR! npm-shrinkwrap.json with lockfileVersion >= 1. Run an install with "
           "npm@5 or",
           "npm ERR! later to generate a package-lock.json file, then try again.",
           "npm ERR! ",
           "npm ERR! Clean install a project",
           "npm ERR! ",
           "npm ERR! Usage:",
           "npm ERR! npm ci",
           "",
           "npm ERR! A complete log of this run can be found in:",
           "npm ERR!     /root/.npm/_logs/debug-0.log",
       }) {
    lines.push_back(line);
  }
  // NOLINTEND(bugprone-suspicious-missing-comma)
  lines.push_back("The command '/bin/sh -c " + args + "' returned a non-zero code: 1");
}

}  // namespace

BuildPlan planBuild(const TarListing& listing, std::string_view tag, std::string_view seed,
                    uint64_t contextBytes) {
  BuildPlan plan;
  // The context line is printed before any refusal, as the daemon does.
  plan.lines.push_back("Sending build context to Docker daemon  " + humanBytes(contextBytes));
  std::vector<Instruction> steps;
  if (listing.dockerfile) {
    steps = parseDockerfile(*listing.dockerfile);
  }
  // Returns with succeeded left false. Past this point the Dockerfile exists and has steps, so the
  // dereference below and total - 1 are sound.
  if (auto refusal = dockerfileRefusal(listing.dockerfile, steps)) {
    plan.lines.push_back(*refusal);
    return plan;
  }
  std::set<std::string> paths;
  bool lockfile = false;
  for (const TarEntry& e : listing.entries) {
    paths.insert(e.path);
    // Either lockfile at the context root lets npm ci run.
    lockfile = lockfile || e.path == "package-lock.json" || e.path == "npm-shrinkwrap.json";
  }
  plan.exposePort = exposedPort(*listing.dockerfile);
  const size_t total = steps.size();
  for (size_t i = 0; i < total; ++i) {
    const Instruction& in = steps[i];
    plan.lines.push_back("Step " + std::to_string(i + 1) + "/" + std::to_string(total) + " : " +
                         in.keyword + " " + in.args);
    if (std::string failure = copyFailure(in, paths); !failure.empty()) {
      plan.lines.push_back(failure);
      return plan;
    }
    if (in.keyword == "RUN") {
      // The container id uses step + 1000, so it differs from the layer id of the same step.
      plan.lines.push_back(" ---> Running in " + layerId(seed, i + 1000));
      // The first failing step ends the plan; later steps get no lines.
      if (runsUnguardedNpmCi(in.args) && !lockfile) {
        appendNpmCiFailure(plan.lines, in.args);
        return plan;
      }
      plan.lines.push_back("Removing intermediate container " + layerId(seed, i + 1000));
    }
    plan.lines.push_back(" ---> " + layerId(seed, i));
  }
  // The final id repeats the layer id of the last step.
  plan.lines.push_back("Successfully built " + layerId(seed, total - 1));
  plan.lines.push_back("Successfully tagged " + std::string(tag));
  plan.succeeded = true;
  plan.site = siteFolder(listing.entries);
  return plan;
}

}  // namespace vorlik::devplane
