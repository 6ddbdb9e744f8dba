// EXPOSE and COPY parsing and the npm ci guard over arbitrary Dockerfiles. The guard leaves no
// "RUN npm ci" behind, changes nothing else (undoing each guard gives the Dockerfile back, blank
// runs aside), moves only the npm options of that one command, and guarding twice changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "deploy/checks.h"
#include "deploy/ignore.h"
#include "deploy/stack.h"
#include "fuzz_check.h"

using vorlik::fuzz::require;

namespace {

constexpr std::string_view kCommand = "RUN npm ci";
constexpr std::string_view kGuardHead = "RUN if [ -f package-lock.json ]; then npm ci";
constexpr std::string_view kGuardMiddle = "; else npm install";
constexpr std::string_view kGuardTail = " --no-audit --no-fund; fi";

// Runs of blanks and tabs as one blank.
std::string collapseBlanks(std::string_view s) {
  std::string out;
  for (char c : s) {
    bool blank = c == ' ' || c == '\t';
    if (blank && !out.empty() && out.back() == ' ') {
      continue;
    }
    out += blank ? ' ' : c;
  }
  return out;
}

// True when "RUN npm ci" stands at `at` as a whole command word (what ends it is no letter).
bool commandAt(std::string_view s, size_t at) {
  if (s.compare(at, kCommand.size(), kCommand) != 0) {
    return false;
  }
  size_t after = at + kCommand.size();
  if (after == s.size()) {
    return true;
  }
  if (s[after] == '\\') {
    // Only a line continuation: an escaped character joins the word.
    return after + 1 == s.size() || s[after + 1] == '\n' || s[after + 1] == '\r';
  }
  std::string_view ends = " \t\r\n;&|<>";
  return ends.find(s[after]) != std::string_view::npos;
}

// True when no line holds "RUN npm ci" more than once.
bool oncePerLine(std::string_view text) {
  auto twice = [](const std::string& line) {
    size_t first = line.find(kCommand);
    return first != std::string::npos && line.find(kCommand, first + 1) != std::string::npos;
  };
  // Lines joined by a continuation are one instruction, as the guard reads them.
  std::string logical;
  for (const std::string& line : vorlik::fuzz::splitLines(text)) {
    logical += line;
    if (line.ends_with('\\')) {
      logical += '\n';
      continue;
    }
    if (twice(logical)) {
      return false;
    }
    logical.clear();
  }
  return !twice(logical);
}

// Options moved into both branches: lines joined only by continuations, and without quoting no
// line end or shell operator.
bool plainOptions(std::string_view opts) {
  // A line feed only as a line continuation (inside double quotes too).
  for (size_t nl = opts.find('\n'); nl != std::string_view::npos; nl = opts.find('\n', nl + 1)) {
    if (nl == 0 || opts[nl - 1] != '\\') {
      return false;
    }
  }
  // Inside quotes anything else belongs to the option.
  if (opts.find_first_of("'\"\\") != std::string_view::npos) {
    return true;
  }
  return opts.find_first_of("\r;&|<>()`") == std::string_view::npos;
}

// True when `guarded` (blanks collapsed) is `original` (blanks collapsed) with each "RUN npm ci"
// and its options X written as the guard with X in both branches. Tries every split of X, so
// options that happen to contain the guard's own words cannot mislead it.
bool undoesTo(std::string_view guarded, size_t g, std::string_view original, size_t o) {
  for (;;) {
    if (guarded.compare(g, kGuardHead.size(), kGuardHead) == 0) {
      size_t from = g + kGuardHead.size();
      for (size_t mid = guarded.find(kGuardMiddle, from); mid != std::string_view::npos;
           mid = guarded.find(kGuardMiddle, mid + 1)) {
        std::string_view opts = guarded.substr(from, mid - from);
        if (!opts.empty() && opts.front() != ' ') {
          continue;
        }
        size_t second = mid + kGuardMiddle.size();
        if (guarded.compare(second, opts.size(), opts) != 0 ||
            guarded.compare(second + opts.size(), kGuardTail.size(), kGuardTail) != 0) {
          continue;
        }
        require(plainOptions(opts), "guard moved more than the npm options");
        if (original.compare(o, kCommand.size(), kCommand) != 0 ||
            original.compare(o + kCommand.size(), opts.size(), opts) != 0) {
          continue;
        }
        if (undoesTo(guarded, second + opts.size() + kGuardTail.size(), original,
                     o + kCommand.size() + opts.size())) {
          return true;
        }
      }
      return false;
    }
    if (g == guarded.size() || o == original.size()) {
      return g == guarded.size() && o == original.size();
    }
    if (guarded[g] != original[o]) {
      return false;
    }
    ++g;
    ++o;
  }
}

}  // namespace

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

  std::string guarded = vorlik::guardNpmCI(text);
  bool anyCommand = false;
  for (size_t at = text.find(kCommand); at != std::string_view::npos;
       at = text.find(kCommand, at + 1)) {
    anyCommand = anyCommand || commandAt(text, at);
  }
  if (!anyCommand) {
    require(guarded == text, "guard changed a Dockerfile without the command");
  }
  // A second "RUN npm ci" on the line of one can sit inside its quoted options, where the guard
  // copies it into both branches as written; only lines with one are held to these two.
  if (oncePerLine(text)) {
    for (size_t at = guarded.find(kCommand); at != std::string::npos;
         at = guarded.find(kCommand, at + 1)) {
      require(!commandAt(guarded, at), "an unguarded RUN npm ci is left");
    }
    require(vorlik::guardNpmCI(guarded) == guarded, "guarding twice changed the text");
  }
  // Text that already holds guard words cannot be told apart from what the guard wrote.
  if (text.find("package-lock.json") == std::string_view::npos) {
    require(undoesTo(collapseBlanks(guarded), 0, collapseBlanks(text), 0),
            "undoing the guard does not give the Dockerfile back");
  }
  return 0;
}
