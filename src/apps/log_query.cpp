/*
 * Parses log query flags and applies them to a list of lines. parseLogQuery picks -n, -since,
 * -until and -grep out of the arguments, and setLogQueryValue checks each value. Times come from
 * readStamp, a strict RFC 3339 reader, or from a duration counted back from the given now.
 * applyLogQuery filters by time window, then pattern, then count, using splitStamp for each line's
 * time; logLineJson and newestWithin shape lines for output.
 */
#include "apps/log_query.h"

#include <re2/re2.h>
#include <time.h>

#include <cctype>

#include "util/json.h"
#include "util/text.h"

namespace vorlik {
namespace {

// The digits at s[at, at+n) as a number; none when any is no digit.
std::optional<int> digits(std::string_view s, size_t at, size_t n) {
  // A range past the end gives none, so short input is never read out of bounds; n of zero gives
  // 0.
  if (at + n > s.size()) {
    return std::nullopt;
  }
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
      return std::nullopt;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// An RFC 3339 time at the start of `s` and its length: "2026-12-17T10:00:00", a fraction, then
// "Z" or an offset "+01:00".
std::optional<std::pair<LogTime, size_t>> readStamp(std::string_view s) {
  // Fields sit at fixed offsets. Once the seconds digits are found, at least 19 bytes exist, so
  // the separator checks that follow stay in range; a second of 60 is allowed.
  auto y = digits(s, 0, 4);
  auto mo = digits(s, 5, 2);
  auto d = digits(s, 8, 2);
  auto h = digits(s, 11, 2);
  auto mi = digits(s, 14, 2);
  auto se = digits(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' || s[10] != 'T' ||
      s[13] != ':' || s[16] != ':' || *h > 23 || *mi > 59 || *se > 60) {
    return std::nullopt;
  }
  // ok() rejects dates the digit checks let through, such as month 13 or February 30.
  std::chrono::year_month_day day{std::chrono::year(*y), std::chrono::month(*mo),
                                  std::chrono::day(*d)};
  if (!day.ok()) {
    return std::nullopt;
  }
  size_t at = 19;
  // A fraction needs at least one digit and is skipped; the result keeps whole seconds.
  if (at < s.size() && s[at] == '.') {
    size_t end = at + 1;
    while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) {
      ++end;
    }
    if (end == at + 1) {
      return std::nullopt;
    }
    at = end;
  }
  LogTime t = std::chrono::sys_days(day) + std::chrono::hours(*h) + std::chrono::minutes(*mi) +
              std::chrono::seconds(*se);
  if (at < s.size() && s[at] == 'Z') {
    return std::pair{t, at + 1};
  }
  // The offset takes six bytes: sign, two hour digits, ':', two minute digits. If the minute
  // digits were read, s[at+3] is in range.
  auto oh = digits(s, at + 1, 2);
  auto om = digits(s, at + 4, 2);
  if (at >= s.size() || (s[at] != '+' && s[at] != '-') || !oh || !om || s[at + 3] != ':' ||
      *oh > 23 || *om > 59) {
    return std::nullopt;
  }
  auto offset = std::chrono::hours(*oh) + std::chrono::minutes(*om);
  // A '+' offset lies east of UTC and is subtracted: 10:00:00+01:00 gives 09:00:00 UTC.
  return std::pair{s[at] == '+' ? t - offset : t + offset, at + 6};
}

// A -since or -until value: a whole RFC 3339 time, or a duration back from `now`.
std::optional<LogTime> readWhen(std::string_view v, LogTime now) {
  // Only a stamp filling the whole value counts; otherwise the value is read as a non-negative
  // duration cut to whole seconds, so with now at 12:00, "10m" gives 11:50.
  if (auto stamp = readStamp(v); stamp && stamp->second == v.size()) {
    return stamp->first;
  }
  auto d = parseDuration(v);
  if (!d || d->count() < 0) {
    return std::nullopt;
  }
  return now - std::chrono::duration_cast<std::chrono::seconds>(*d);
}

// Always UTC with a trailing Z and no fraction.
std::string formatStamp(LogTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The flag a word names ("-n", "--since=x" → "since") and its value after "=", if any.
std::pair<std::string_view, std::optional<std::string_view>> flagWord(std::string_view w) {
  // A word without a leading dash gets an empty name, which parseLogQuery skips.
  if (w.starts_with("--")) {
    w.remove_prefix(2);
  } else if (w.starts_with("-")) {
    w.remove_prefix(1);
  } else {
    return {{}, std::nullopt};
  }
  size_t eq = w.find('=');
  if (eq == std::string_view::npos) {
    return {w, std::nullopt};
  }
  return {w.substr(0, eq), w.substr(eq + 1)};
}

}  // namespace

Status setLogQueryValue(LogQuery& q, std::string_view name, std::string_view v, LogTime now) {
  if (name == "n") {
    auto n = digits(v, 0, v.size());
    // At most nine digits keeps the count within int.
    if (v.empty() || v.size() > 9 || !n) {
      return Error("-n needs a count of lines, got " + quote(v));
    }
    q.last = static_cast<size_t>(*n);
  } else if (name == "grep") {
    // Compiled here only to check the pattern; applyLogQuery compiles it again from q.grep.
    re2::RE2 re(v, re2::RE2::Quiet);
    if (v.empty() || !re.ok()) {
      return Error("-grep: " + quote(v) + " is not a pattern (" +
                   (v.empty() ? std::string("empty") : re.error()) + ")");
    }
    q.grep = v;
  } else {
    // Any name other than n or grep is read as a time, and any time name other than since sets
    // until.
    auto when = readWhen(v, now);
    if (!when) {
      return Error("-" + std::string(name) + " needs a time (RFC 3339) or a duration such as " +
                   "10m, got " + quote(v));
    }
    (name == "since" ? q.since : q.until) = *when;
  }
  return std::nullopt;
}

// Words that are not one of the four flags are skipped. A flag's separate value word is consumed
// with ++i, so it is not read again. A repeated flag overrides the earlier one.
Result<LogQuery> parseLogQuery(std::span<const std::string> args, LogTime now) {
  LogQuery q;
  for (size_t i = 0; i < args.size(); ++i) {
    auto [name, inlineValue] = flagWord(args[i]);
    if (name != "n" && name != "since" && name != "until" && name != "grep") {
      continue;
    }
    if (!inlineValue && i + 1 >= args.size()) {
      return errorf("-" + std::string(name) + " needs a value");
    }
    std::string_view v = inlineValue ? *inlineValue : std::string_view(args[++i]);
    if (auto err = setLogQueryValue(q, name, v, now)) {
      return std::unexpected(*err);
    }
  }
  return q;
}

// A stamp must end the line or be followed by a blank, so "2026-01-01T00:00:00Zabc" is no stamp;
// only one blank is removed.
StampedLine splitStamp(std::string_view line) {
  auto stamp = readStamp(line);
  if (!stamp) {
    return {std::nullopt, line};
  }
  std::string_view rest = line.substr(stamp->second);
  if (!rest.empty() && rest.front() != ' ') {
    return {std::nullopt, line};  // a word that starts like a time is no stamp
  }
  if (!rest.empty()) {
    rest.remove_prefix(1);
  }
  return {stamp->first, rest};
}

QueryResult applyLogQuery(const std::vector<std::string>& lines, const LogQuery& q) {
  QueryResult out;
  // When no line has a time, a window filters nothing and untimed is set instead of every line
  // being dropped.
  bool windowed = q.since || q.until;
  bool anyTime = std::ranges::any_of(
      lines, [](const std::string& l) { return splitStamp(l).time.has_value(); });
  out.untimed = windowed && !anyTime;
  std::optional<re2::RE2> re;
  if (!q.grep.empty()) {
    re.emplace(q.grep, re2::RE2::Quiet);
  }
  // The latest stamp seen carries over to later lines that have none.
  std::optional<LogTime> current;
  for (const std::string& line : lines) {
    if (auto t = splitStamp(line).time) {
      current = t;
    }
    if (windowed && anyTime) {
      // Lines before any stamp have no time: they are dropped when -since is given and kept for
      // -until alone. Both bounds are inclusive.
      bool before = current ? q.since && *current < *q.since : q.since.has_value();
      bool after = current && q.until && *current > *q.until;
      if (before || after) {
        continue;
      }
    }
    // The pattern may match anywhere in the whole line, the stamp included.
    if (re && !re2::RE2::PartialMatch(line, *re)) {
      continue;
    }
    out.lines.push_back(line);
  }
  // -n applies last, keeping the final N lines that passed the other filters; -n 0 leaves none.
  if (q.last && out.lines.size() > *q.last) {
    out.lines.erase(out.lines.begin(), out.lines.end() - static_cast<std::ptrdiff_t>(*q.last));
  }
  return out;
}

std::string logLineJson(std::string_view line) {
  StampedLine s = splitStamp(line);
  Json doc = {{"time", s.time ? Json(formatStamp(*s.time)) : Json(nullptr)},
              {"line", std::string(s.text)}};
  return encodeJson(doc);
}

// Walks back from the newest line, counting each line's bytes plus one for its break. With lines
// "ab" and "cde" and a budget of 5, "cde" uses 4 and "ab" would reach 7, so only "cde" is kept and
// truncated is set.
LinesWithin newestWithin(std::vector<std::string> lines, size_t budget) {
  LinesWithin out;
  size_t used = 0;
  size_t from = lines.size();
  while (from > 0 && used + lines[from - 1].size() + 1 <= budget) {
    used += lines[--from].size() + 1;
  }
  out.truncated = from > 0;
  // A budget of 0 or 1 skips this and leaves no lines; otherwise the newest line keeps at most
  // budget-1 bytes, one being held for its break.
  if (from == lines.size() && from > 0 && budget > 1) {
    // Not even the newest line fits: its end is kept, cut where a character starts.
    std::string& last = lines.back();
    // The line does not fit, so cut is at least 1. With a 10-byte line and a budget of 5, cut is
    // 6, and it moves forward past UTF-8 continuation bytes, possibly keeping fewer bytes.
    size_t cut = last.size() - (budget - 1);
    while (cut < last.size() && (static_cast<unsigned char>(last[cut]) & 0xC0) == 0x80) {
      ++cut;
    }
    out.lines.push_back(last.substr(cut));
    return out;
  }
  out.lines.assign(std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(from)),
                   std::make_move_iterator(lines.end()));
  return out;
}

}  // namespace vorlik
