#include "util/match.h"

#include <cstdint>
#include <optional>

#include "util/text.h"

namespace vorlik {
namespace {

constexpr uint32_t kRuneError = 0xFFFD;

// Splits off the leading stars and the chunk up to the next star outside a
// class.
void scanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inRange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) {
        ++i;
      }
    } else if (c == '[') {
      inRange = true;
    } else if (c == ']') {
      inRange = false;
    } else if (c == '*' && !inRange) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// One character of a class, possibly quoted; false when the class is malformed.
bool classChar(std::string_view& chunk, uint32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') {
    return false;
  }
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) {
      return false;
    }
  }
  size_t n;
  r = decodeCodePoint(chunk, 0, n);
  if (r == kRuneError && n == 1) {
    return false;
  }
  chunk.remove_prefix(n);
  return !chunk.empty();
}

enum class ChunkResult { Match, NoMatch, Malformed };

// Matches `chunk` (no stars) against the front of `s`; on a match `s` keeps
// the rest. The whole chunk is always parsed, so a malformed one is
// reported even after the text has stopped matching.
// Reads a character class (`chunk` just past its "["), leaving `chunk` past its "]": whether
// `r` is in it, or nullopt when the class is malformed.
std::optional<bool> matchClass(std::string_view& chunk, uint32_t r) {
  bool negated = false;
  if (!chunk.empty() && chunk[0] == '^') {
    negated = true;
    chunk.remove_prefix(1);
  }
  bool matched = false;
  int ranges = 0;
  for (;;) {
    if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
      chunk.remove_prefix(1);
      return matched != negated;
    }
    uint32_t lo;
    if (!classChar(chunk, lo)) {
      return std::nullopt;
    }
    uint32_t hi = lo;
    if (chunk[0] == '-') {
      chunk.remove_prefix(1);
      if (!classChar(chunk, hi)) {
        return std::nullopt;
      }
    }
    if (lo <= r && r <= hi) {
      matched = true;
    }
    ++ranges;
  }
}

ChunkResult matchChunk(std::string_view chunk, std::string_view& s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) {
      failed = true;
    }
    switch (chunk[0]) {
      case '[': {
        uint32_t r = 0;
        if (!failed) {
          size_t n;
          r = decodeCodePoint(s, 0, n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        auto in = matchClass(chunk, r);
        if (!in) {
          return ChunkResult::Malformed;
        }
        if (!*in) {
          failed = true;
        }
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') {
            failed = true;
          }
          size_t n;
          decodeCodePoint(s, 0, n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) {
          return ChunkResult::Malformed;
        }
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) {
            failed = true;
          }
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  return failed ? ChunkResult::NoMatch : ChunkResult::Match;
}

// True when every chunk of `pattern` parses.
bool wellFormed(std::string_view pattern) {
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk;
    scanChunk(pattern, star, chunk);
    std::string_view empty;
    if (matchChunk(chunk, empty) == ChunkResult::Malformed) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool matchPattern(std::string_view pattern, std::string_view name) {
  // A pattern is checked whole first so that a malformed tail never lets an
  // early mismatch or match decide.
  if (!wellFormed(pattern)) {
    return false;
  }
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk;
    scanChunk(pattern, star, chunk);
    if (star && chunk.empty()) {
      // A trailing star matches the rest unless it holds a separator.
      return name.find('/') == std::string_view::npos;
    }
    std::string_view t = name;
    if (matchChunk(chunk, t) == ChunkResult::Match && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    bool advanced = false;
    if (star) {
      // Try the chunk at each later position before the next separator;
      // chunks are fixed width, so the leftmost fit is the right one.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        t = name.substr(i + 1);
        if (matchChunk(chunk, t) == ChunkResult::Match) {
          if (pattern.empty() && !t.empty()) {
            continue;
          }
          name = t;
          advanced = true;
          break;
        }
      }
    }
    if (!advanced) {
      return false;
    }
  }
  return name.empty();
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // `dotdot` is where ".." may stop backtracking: after the root, or after
  // leading ".." elements that cannot be removed.
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    // An empty element or ".": skip its first byte; the slash after it goes next round.
    if (path[r] == '/' || (path[r] == '.' && (r + 1 == n || path[r + 1] == '/'))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') {
          --w;
        }
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) {
          out.push_back('/');
        }
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out.push_back('/');
      }
      for (; r < n && path[r] != '/'; ++r) {
        out.push_back(path[r]);
      }
    }
  }
  if (out.empty()) {
    return ".";
  }
  return out;
}

}  // namespace vorlik
