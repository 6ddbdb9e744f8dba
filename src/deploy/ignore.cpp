/*
 * Decides which files of an app folder stay out of the upload and measures what remains.
 * parseDockerignore puts the built-in rules ahead of the file's lines, and IgnorePredicate lets
 * the last matching rule decide. measureContext walks the tree once under that predicate,
 * totalling regular-file bytes and ranking top-level entries. settleIgnoreRules ties these
 * together: it measures the folder, and when no .dockerignore exists but heavy directories do,
 * writes one (a dry run only records it) and measures again under it.
 */
#include "deploy/ignore.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "util/fs.h"
#include "util/match.h"
#include "util/text.h"
#include "util/walk.h"

namespace vorlik {

std::vector<Rule> parseDockerignore(std::string_view text) {
  std::vector<Rule> rules;
  for (std::string_view p : builtinRules) {
    rules.push_back({std::string(p), false});
  }
  for (const std::string& raw : split(text, '\n')) {
    std::string line = trimSpace(raw);
    if (line.empty() || line[0] == '#') {
      continue;
    }
    Rule r;
    if (line[0] == '!') {
      r.keep = true;
      line = trimSpace(std::string_view(line).substr(1));
    }
    // With the trailing slash removed, "dist/" matches like "dist": the directory and everything
    // below it.
    r.pattern = cleanPath(line);
    if (!r.pattern.empty() && r.pattern.back() == '/') {
      r.pattern.pop_back();
    }
    rules.push_back(std::move(r));
  }
  return rules;
}

bool ruleMatches(std::string_view pattern, std::string_view path) {
  if (pattern.starts_with("**/")) {
    size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return matchPattern(pattern.substr(3), last);
  }
  if (path == pattern) {
    return true;
  }
  // A plain pattern covers what lies below it: "web" matches "web/src/app.js" but not "webapp".
  if (path.size() > pattern.size() && path.starts_with(pattern) && path[pattern.size()] == '/') {
    return true;
  }
  // Without wildcards a shell match is plain equality, already tested above.
  if (pattern.find_first_of("*?[\\") == std::string_view::npos) {
    return false;
  }
  if (matchPattern(pattern, path)) {
    return true;
  }
  // A wildcard pattern also matches through the first element: "nod*" covers "node_modules/x"
  // because it matches "node_modules"; slash > 0 refuses a path that starts with "/".
  size_t slash = path.find('/');
  return slash != std::string_view::npos && slash > 0 &&
         matchPattern(pattern, path.substr(0, slash));
}

bool IgnorePredicate::operator()(std::string_view path) const {
  // Rules are tried in order and each match overwrites the result, so "!keep.log" after "*.log"
  // uploads keep.log again; with no match the path is uploaded.
  bool excluded = false;
  for (const Rule& r : rules_) {
    if (ruleMatches(r.pattern, path)) {
      excluded = !r.keep;
    }
  }
  return excluded;
}

IgnorePredicate loadDockerignore(const std::string& root) {
  auto text = readFile(root + "/.dockerignore");
  // A missing or unreadable file parses as empty text, which leaves only the built-in rules.
  return IgnorePredicate(parseDockerignore(text ? std::string_view(*text) : std::string_view()));
}

std::string generatedDockerignore(const std::vector<std::string>& found) {
  std::string out = "# Written by `vorlik deploy`. Anything listed here is not uploaded.\n";
  for (const std::string& name : found) {
    out += name;
    out += '\n';
  }
  out += ".env\n.env.*\n*.log\n.DS_Store\n";
  return out;
}

std::vector<std::string> heavyDirsIn(const std::string& root) {
  std::vector<std::string> found;
  for (std::string_view name : ignoreDirs) {
    struct stat st;
    std::string path = root + "/" + std::string(name);
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      found.emplace_back(name);
    }
  }
  return found;
}

ContextMeasure measureContext(const std::string& root) {
  return measureContext(root, loadDockerignore(root));
}

ContextMeasure measureContext(const std::string& root, const IgnorePredicate& excluded) {
  ContextMeasure m;
  // The walk is depth-first, so the files of one top-level entry arrive together.
  std::vector<ContextEntry> tops;
  walkTree(root, [&](const WalkEntry& e) {
    // The count covers what can be read; failures are passed over.
    if (e.err != 0 || e.path.empty()) {
      return WalkAction::Continue;
    }
    if (excluded(e.path)) {
      // SkipDir on an excluded entry means nothing beneath it is visited or counted.
      return WalkAction::SkipDir;
    }
    size_t slash = e.path.find('/');
    // Only a path without a slash opens a new top-level entry; every later file adds to
    // tops.back(), which relies on the depth-first order.
    if (slash == std::string_view::npos) {
      tops.push_back({std::string(e.path), 0, S_ISDIR(e.st->st_mode)});
    }
    if (S_ISREG(e.st->st_mode)) {
      auto size = static_cast<uint64_t>(e.st->st_size);
      m.total += size;
      if (!tops.empty()) {
        tops.back().size += size;
      }
    }
    return WalkAction::Continue;
  });
  // Entries that would upload no bytes, such as empty folders or zero-length files, are dropped
  // before ranking.
  std::erase_if(tops, [](const ContextEntry& t) { return t.size == 0; });
  // The count is taken before sorting; resize then keeps the first kLargestShown, e.g. 5 of 8
  // entries.
  size_t keep = std::min(tops.size(), kLargestShown);
  // Equal sizes in name order (byte order, as the walk visits them).
  std::ranges::sort(tops, [](const ContextEntry& a, const ContextEntry& b) {
    return a.size != b.size ? a.size > b.size : a.name < b.name;
  });
  tops.resize(keep);
  m.largest = std::move(tops);
  return m;
}

uint64_t contextSize(const std::string& root) {
  return measureContext(root).total;
}

std::string largestEntriesText(const std::vector<ContextEntry>& largest) {
  std::string out;
  for (const ContextEntry& e : largest) {
    out +=
        (out.empty() ? "" : ", ") + e.name + (e.folder ? "/" : "") + " (" + humanSize(e.size) + ")";
  }
  return out;
}

Result<IgnoreRulesOutcome> settleIgnoreRules(Preflight& p) {
  IgnoreRulesOutcome out;
  struct stat st;
  const std::string file = p.root + "/.dockerignore";
  // Any entry of that name counts, even one that cannot be read: it is the user's.
  if (::lstat(file.c_str(), &st) == 0) {
    // A FIFO or device would be taken for an empty rule list; say so instead.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
      // The error comes from readFile on that entry, so it reads as a failure to read that path.
      return std::unexpected(readFile(file).error());
    }
    out.present = true;
    auto m = measureContext(p.root);
    out.before = m.total;
    out.largest = std::move(m.largest);
    return out;
  }
  out.found = heavyDirsIn(p.root);
  auto m = measureContext(p.root);
  out.before = m.total;
  if (out.found.empty()) {
    out.largest = std::move(m.largest);
    return out;
  }
  std::string rules = generatedDockerignore(out.found);
  // A dry run reports the file as written and measures under the generated rules without touching
  // the disk.
  if (p.dryRun) {
    p.wrote.emplace_back(".dockerignore");
    m = measureContext(p.root, IgnorePredicate(parseDockerignore(rules)));
    out.after = m.total;
    out.largest = std::move(m.largest);
    return out;
  }
  if (auto err = writeFileAtomic(file, rules, 0644)) {
    return std::unexpected(wrap("write .dockerignore", *err));
  }
  p.wrote.emplace_back(".dockerignore");
  // Measuring again reads the file just written, so `after` reflects the rules that the upload
  // will use.
  m = measureContext(p.root);
  out.after = m.total;
  out.largest = std::move(m.largest);
  return out;
}

}  // namespace vorlik
