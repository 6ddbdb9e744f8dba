#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/preflight_state.h"
#include "util/errors.h"

namespace vorlik {

// One ignore rule, in list order.
struct Rule {
  std::string pattern;  // the cleaned pattern
  bool keep = false;    // a "!" line: a matching path is uploaded again
};

// The rules at the head of every list.
inline constexpr std::array<std::string_view, 3> builtinRules{".git", "node_modules", ".vorlik"};

// Directories a generated .dockerignore lists when they are present, in order.
inline constexpr std::array<std::string_view, 11> ignoreDirs{
    "node_modules", ".next",  ".git",   "dist",   "build", ".venv",
    "__pycache__",  ".cache", "vendor", ".turbo", "target"};

// The ignore predicate: which relative paths ("web/src/app.js") stay out of the upload.
class IgnorePredicate {
 public:
  explicit IgnorePredicate(std::vector<Rule> rules) : rules_(std::move(rules)) {}
  // True when `path` is left out: the last rule that matches it decides.
  bool operator()(std::string_view path) const;
  const std::vector<Rule>& rules() const { return rules_; }

 private:
  std::vector<Rule> rules_;
};

// The built-in rules followed by the rules of a .dockerignore text.
std::vector<Rule> parseDockerignore(std::string_view text);
// True when `pattern` (a cleaned rule pattern) covers the relative `path`.
bool ruleMatches(std::string_view pattern, std::string_view path);
// The predicate of `root`'s .dockerignore; an absent or unreadable file leaves the built-in rules.
IgnorePredicate loadDockerignore(const std::string& root);

// The text of a generated .dockerignore listing the directories `found`.
std::string generatedDockerignore(const std::vector<std::string>& found);
// The names of ignoreDirs that are directories (or links to one) at the top of `root`, in order.
std::vector<std::string> heavyDirsIn(const std::string& root);

// One entry at the top of the build context and the bytes it would upload.
struct ContextEntry {
  std::string name;
  uint64_t size = 0;
  bool folder = false;
};
// What one walk of the build context finds: its size and its largest top-level entries.
struct ContextMeasure {
  uint64_t total = 0;
  // At most kLargestShown entries that upload something, largest first, equal sizes in name
  // order; ignored entries are left out and a folder counts only what it would upload.
  std::vector<ContextEntry> largest;
};
inline constexpr size_t kLargestShown = 5;
// Above this many bytes a context is worth explaining: its largest entries are named.
inline constexpr uint64_t kLargeContext = 50ULL * 1024 * 1024;

// Measures the build context of `root` in one walk; what cannot be read is skipped.
ContextMeasure measureContext(const std::string& root);
// measureContext under the rules `excluded` instead of the folder's .dockerignore.
ContextMeasure measureContext(const std::string& root, const IgnorePredicate& excluded);
// Bytes of the regular files that would be uploaded; what cannot be read is skipped.
uint64_t contextSize(const std::string& root);
// "node_modules/ (80.0 MB), data.bin (12.0 MB)": folders end in "/", sizes through humanSize.
std::string largestEntriesText(const std::vector<ContextEntry>& largest);

// What the "Upload size" step found, for its report.
struct IgnoreRulesOutcome {
  bool present = false;            // a .dockerignore entry already exists
  std::vector<std::string> found;  // heavy directories listed in the written file
  uint64_t before = 0;  // context size as it was (the only size when nothing was written)
  uint64_t after = 0;   // context size under the written file
  // The largest top-level entries of the context as finally measured.
  std::vector<ContextEntry> largest;
};
// The work of the "Upload size" step: writes a .dockerignore (0644) when there
// is none and heavy directories exist, appending it to `p.wrote`. Fails only
// with "write .dockerignore: …".
Result<IgnoreRulesOutcome> settleIgnoreRules(Preflight& p);

}  // namespace vorlik
