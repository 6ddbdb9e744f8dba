/*
 * Inspects and rewrites Dockerfile text ahead of a deploy. guardNpmCI finds each "RUN npm ci",
 * asks optionsEnd where its npm options stop, and rebuilds it as a test for package-lock.json with
 * those options in both branches. unguardedNpmCI and lockfileMissing tell whether that guard is
 * wanted. copyLines feeds excludedCopySources, which tests each COPY source against the ignore
 * predicate. Apart from the compiled COPY pattern, no state is shared.
 */
#include "deploy/checks.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/patterns.h"
#include "util/text.h"

namespace vorlik {
namespace {

// Multiline and case-insensitive: group 1 is the run of "--flag " tokens, group 2 the first
// source, which must be followed by a blank or newline to match.
constexpr LazyRegex kCopyPattern(R"((?mi)^\s*COPY\s+((?:--\S+\s+)*)(\S+)\s)");

constexpr std::string_view kNpmCI = "RUN npm ci";

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// Where the npm options after "RUN npm ci" end: at the line's end, a shell
// operator, a comment or a line continuation, never inside quotes.
size_t optionsEnd(std::string_view text, size_t from) {
  size_t k = from;
  while (k < text.size()) {
    char c = text[k];
    if (c == '\n' || c == '\r') {
      break;
    }
    if (c == '\'' || c == '"') {
      // Skips a quoted span; inside double quotes a backslash also skips the next character, so \"
      // does not close it.
      size_t close = k + 1;
      while (close < text.size() && text[close] != c && text[close] != '\n') {
        close += (c == '"' && text[close] == '\\' && close + 1 < text.size()) ? 2 : 1;
      }
      // A quote left open before the line or text ends stops the scan at the quote itself.
      if (close >= text.size() || text[close] != c) {
        break;
      }
      k = close + 1;
      continue;
    }
    if (c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' || c == ')' ||
        c == '`') {
      break;
    }
    // "#" starts a comment only after a blank, so "a#b" stays one word.
    if (c == '#' && k > from && isBlank(text[k - 1])) {
      break;
    }
    if (c == '\\') {
      // A backslash before a line end is a continuation and stops the scan; any other backslash
      // escapes the next character.
      if (k + 1 >= text.size() || text[k + 1] == '\n' || text[k + 1] == '\r') {
        break;
      }
      k += 2;
      continue;
    }
    ++k;
  }
  return k;
}

}  // namespace

PortVerdict comparePorts(int port, std::optional<int64_t> appPort) {
  // Tested before appPort, so a zero port reads as Unknown even with no app.
  if (port == 0) {
    return PortVerdict::Unknown;
  }
  if (!appPort) {
    return PortVerdict::NoApp;
  }
  return *appPort == port ? PortVerdict::Matches : PortVerdict::Mismatch;
}

bool unguardedNpmCI(std::string_view dockerfile) {
  size_t start = 0;
  // Uses "<=" so the last line is still read when the text ends without a newline.
  while (start <= dockerfile.size()) {
    size_t end = dockerfile.find('\n', start);
    std::string_view line =
        dockerfile.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.find("npm ci") != std::string_view::npos &&
        line.find("package-lock.json") == std::string_view::npos) {
      return true;
    }
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return false;
}

bool lockfileMissing(const std::string& root) {
  struct stat st;
  std::string path = root + "/package-lock.json";
  // A stat failure other than ENOENT, such as a permission error, returns false.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string guardNpmCI(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 128);
  size_t pos = 0;
  for (;;) {
    size_t at = text.find(kNpmCI, pos);
    if (at == std::string_view::npos) {
      break;
    }
    size_t after = at + kNpmCI.size();
    // An occurrence at the very end of the text counts as a whole word.
    if (after < text.size()) {
      char c = text[after];
      // A backslash ends the word only as a line continuation: "ci\-x" is the word "ci-x".
      bool continuation = c == '\\' && (after + 1 == text.size() || text[after + 1] == '\n' ||
                                        text[after + 1] == '\r');
      bool boundary = isBlank(c) || c == '\n' || c == '\r' || c == ';' || c == '&' || c == '|' ||
                      c == '<' || c == '>' || continuation;
      if (!boundary) {
        // Another word ("npm cit"): not the command we guard.
        out.append(text.substr(pos, after - pos));
        pos = after;
        continue;
      }
    }
    // For "RUN npm ci --omit=dev && x", the scan stops at "&", opts becomes " --omit=dev", and "
    // && x" follows "fi".
    size_t end = optionsEnd(text, after);
    // The blanks before what follows stay with it, so "&&" keeps its spacing.
    size_t optsEnd = end;
    while (optsEnd > after && isBlank(text[optsEnd - 1])) {
      --optsEnd;
    }
    size_t optsStart = after;
    while (optsStart < optsEnd && isBlank(text[optsStart])) {
      ++optsStart;
    }
    std::string opts;
    if (optsStart < optsEnd) {
      opts.push_back(' ');
      opts.append(text.substr(optsStart, optsEnd - optsStart));
    }
    out.append(text.substr(pos, at - pos));
    out += "RUN if [ -f package-lock.json ]; then npm ci";
    out += opts;
    out += "; else npm install";
    out += opts;
    out += " --no-audit --no-fund; fi";
    // With no options, pos stays at `after`, so the blanks there are kept.
    pos = optsStart < optsEnd ? optsEnd : after;
  }
  out.append(text.substr(pos));
  return out;
}

std::vector<CopyLine> copyLines(std::string_view dockerfile) {
  std::vector<CopyLine> lines;
  const re2::RE2& re = kCopyPattern.get();
  re2::StringPiece text(dockerfile.data(), dockerfile.size());
  re2::StringPiece groups[3];
  size_t pos = 0;
  // Passing the start position keeps "^" anchored at real line starts.
  while (pos < text.size() && re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, groups, 3)) {
    lines.push_back({std::string(groups[1]), std::string(groups[2])});
    // The match includes the blank after the source, so each pass moves forward.
    pos = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
  }
  return lines;
}

std::vector<std::string> excludedCopySources(std::string_view dockerfile,
                                             const IgnorePredicate& excluded) {
  std::vector<std::string> found;
  for (const CopyLine& c : copyLines(dockerfile)) {
    // Lowercased so "--FROM=" is skipped too.
    if (toLower(c.options).find("--from=") != std::string::npos) {
      continue;
    }
    if (c.source == "." || c.source.starts_with("/")) {
      continue;
    }
    std::string_view rel = c.source;
    // Only one "./" is removed, so "./src" is tested as "src".
    if (rel.starts_with("./")) {
      rel.remove_prefix(2);
    }
    if (excluded(rel)) {
      found.push_back(c.source);
    }
  }
  return found;
}

}  // namespace vorlik
