/*
 * Turns the value of an HTTP Range header into the byte ranges to answer with, falling back to the
 * whole file whenever the header uses another unit, is malformed, asks for more than kMaxRanges
 * ranges or asks for overlapping ones. Each comma-separated spec is either a suffix (the last N
 * bytes) or a start with an optional end, and is cut to the file's size; specs that start past the
 * end are dropped, and if all are dropped the plan is Unsatisfiable.
 */
#include "devplane/byte_ranges.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace vorlik::devplane {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<uint64_t> number(std::string_view s) {
  uint64_t n = 0;
  // Nineteen digits always fit in a uint64_t, so longer values are refused instead of overflowing.
  if (s.empty() || s.size() > 19) {
    return std::nullopt;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Trailing characters, as in "10a", make the number invalid.
  if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return n;
}

}  // namespace

RangePlan planRanges(std::string_view header, uint64_t size) {
  RangePlan whole;
  header = trim(header);
  if (!header.starts_with("bytes=")) {
    return whole;
  }
  header.remove_prefix(6);
  RangePlan plan{.kind = RangePlan::Kind::Parts, .parts = {}};
  size_t asked = 0;
  while (true) {
    size_t comma = header.find(',');
    std::string_view spec = trim(header.substr(0, comma));
    // Every spec counts, even an empty or malformed one; the sixth gives the whole file.
    if (++asked > kMaxRanges) {
      return whole;
    }
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) {
      return whole;
    }
    std::string_view from = trim(spec.substr(0, dash));
    std::string_view to = trim(spec.substr(dash + 1));
    if (from.empty()) {
      // The last `to` bytes.
      auto n = number(to);
      if (!n) {
        return whole;
      }
      if (*n > 0 && size > 0) {
        // Example: size 1000 and "-300" give 700 to 999; "-5000" is cut to 0 to 999; "-0", or an
        // empty file, adds nothing.
        plan.parts.push_back({size - std::min(*n, size), size - 1});
      }
    } else {
      auto a = number(from);
      // An open end, as in "500-", becomes the file's last byte: size 1000 gives 500 to 999.
      auto b = to.empty() ? std::optional<uint64_t>(UINT64_MAX) : number(to);
      if (!a || !b || *b < *a) {
        return whole;
      }
      // A start at or past the end is skipped rather than refused.
      if (*a < size) {
        plan.parts.push_back({*a, std::min(*b, size - 1)});
      }
    }
    if (comma == std::string_view::npos) {
      break;
    }
    header.remove_prefix(comma + 1);
  }
  if (plan.parts.empty()) {
    return RangePlan{.kind = RangePlan::Kind::Unsatisfiable, .parts = {}};
  }
  std::vector<ByteRange> sorted = plan.parts;
  // A sorted copy is checked, so `parts` keeps the order asked.
  std::sort(sorted.begin(), sorted.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
  for (size_t i = 1; i < sorted.size(); ++i) {
    // "0-99,50-150" overlaps and gives the whole file; "0-99,100-199" does not.
    if (sorted[i].first <= sorted[i - 1].last) {
      return whole;
    }
  }
  return plan;
}

}  // namespace vorlik::devplane
