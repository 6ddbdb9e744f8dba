// The devplane's checks of uploaded archives. Entry names and link targets from the input, alone
// and written into a real tar archive: a name that is absolute or climbs with ".." is refused and
// any other reads in normal form, a symbolic link is accepted only when its target, resolved from
// the link's folder, stays inside, and nothing the archive check accepts lies outside the build
// context or below a symbolic link. The oracle resolves paths one element at a time on its own.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "devplane/tarball.h"
#include "fuzz_check.h"
#include "support/tar_writer.h"

using vorlik::fuzz::require;
namespace dp = vorlik::devplane;

namespace {

std::vector<std::string> elements(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) {
      return out;
    }
    start = slash + 1;
  }
}

// The name in normal form, or nullopt when it is absolute or has a ".." element.
std::optional<std::string> expectedName(std::string_view name) {
  if (name.starts_with("/")) {
    return std::nullopt;
  }
  std::string out;
  for (const std::string& e : elements(name)) {
    if (e == "..") {
      return std::nullopt;
    }
    if (e.empty() || e == ".") {
      continue;
    }
    out += out.empty() ? "" : "/";
    out += e;
  }
  return out;
}

// True when `target`, followed from the folder holding `path`, never leaves the archive's folder.
bool expectedInside(std::string_view path, std::string_view target) {
  if (target.empty() || target.starts_with("/")) {
    return false;
  }
  std::vector<std::string> at;
  for (const std::string& e : elements(path)) {
    if (!e.empty() && e != ".") {
      at.push_back(e);
    }
  }
  if (!at.empty()) {
    at.pop_back();
  }
  for (const std::string& e : elements(target)) {
    if (e == "..") {
      if (at.empty()) {
        return false;
      }
      at.pop_back();
    } else if (!e.empty() && e != ".") {
      at.push_back(e);
    }
  }
  return true;
}

// Follows the link at `path` through the tree's `links` one element at a time, resolving each
// folder as it is reached; true when every step stays inside the top folder and the lookup
// follows at most forty links, the link itself counted, as the system does.
bool expectedInsideTree(const std::string& path, const std::string& target,
                        const std::map<std::string, std::string>& links) {
  std::deque<std::string> rest;
  for (const std::string& e : elements(target)) {
    rest.push_back(e);
  }
  std::vector<std::string> at;
  std::vector<std::string> folder = elements(path);
  folder.pop_back();
  for (auto it = folder.rbegin(); it != folder.rend(); ++it) {
    rest.push_front(*it);
  }
  int hops = 1;
  while (!rest.empty()) {
    std::string e = rest.front();
    rest.pop_front();
    if (e.empty() || e == ".") {
      continue;
    }
    if (e == "..") {
      if (at.empty()) {
        return false;
      }
      at.pop_back();
      continue;
    }
    std::string joined;
    for (const std::string& a : at) {
      joined += a + "/";
    }
    auto link = links.find(joined + e);
    if (link == links.end()) {
      at.push_back(e);
      continue;
    }
    if (++hops > 40 || link->second.empty() || link->second.starts_with("/")) {
      return false;
    }
    std::vector<std::string> next = elements(link->second);
    for (auto it = next.rbegin(); it != next.rend(); ++it) {
      rest.push_front(*it);
    }
  }
  return true;
}

// True when `s` is in normal form: not empty, relative, no empty, "." or ".." element.
bool normal(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (const std::string& e : elements(s)) {
    if (e.empty() || e == "." || e == "..") {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Lines of "<type byte><name>\t<link target>", at most eight entries.
  std::vector<vorlik::test::TarItem> items;
  for (const std::string& line : vorlik::fuzz::splitLines(text)) {
    if (line.empty() || items.size() == 8) {
      continue;
    }
    size_t tab = line.find('\t', 1);
    std::string name = line.substr(1, tab == std::string::npos ? tab : tab - 1);
    std::string link = tab == std::string::npos ? "" : line.substr(tab + 1);
    static constexpr char kTypes[] = {'f', 'd', 'l', 'h'};
    items.push_back({.path = name,
                     .content = "",
                     .type = kTypes[static_cast<unsigned char>(line[0]) % 4],
                     .link = link});

    auto norm = dp::normaliseEntryName(name);
    require(norm == expectedName(name), "entry name misread");
    require(!norm || norm->empty() || normal(*norm), "entry name not in normal form");
    if (norm && !norm->empty()) {
      bool inside = dp::resolvesInside(*norm, link, {}) == dp::LinkReach::Inside;
      require(inside == expectedInside(*norm, link), "link target misjudged");
    }
  }

  auto listing = dp::inspectTar(vorlik::test::writeTar(items));
  if (!listing) {
    return 0;
  }
  // The links the unpacked tree holds: a later file of the same name replaces a link, and a hard
  // link to a link is a link with the same target.
  std::map<std::string, std::string> tree;
  for (const dp::TarEntry& e : listing->entries) {
    if (e.type == dp::EntryType::Symlink) {
      tree[e.path] = e.link;
    } else if (e.type == dp::EntryType::Hardlink && tree.contains(e.link)) {
      tree[e.path] = tree[e.link];
    } else if (e.type != dp::EntryType::Dir) {
      tree.erase(e.path);
    }
  }
  // A link a later entry replaced is unlinked at unpacking and never followed.
  for (const auto& [path, target] : tree) {
    require(expectedInsideTree(path, target, tree), "an accepted link points outside");
  }
  std::set<std::string> links;
  for (const dp::TarEntry& e : listing->entries) {
    require(normal(e.path), "an accepted entry is not in normal form");
    for (std::string up = e.path; up.find('/') != std::string::npos;) {
      up.erase(up.rfind('/'));
      require(!links.contains(up), "an accepted entry lies below a symbolic link");
    }
    if (e.type == dp::EntryType::Symlink) {
      links.insert(e.path);
    } else if (e.type == dp::EntryType::Hardlink) {
      require(normal(e.link), "an accepted hard link is not in normal form");
    }
  }
  return 0;
}
