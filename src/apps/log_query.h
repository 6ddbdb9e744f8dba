#pragma once

// Queries over an app's log lines, done by the program on what the control plane returns: the
// last N lines, a time window and a pattern.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace vorlik {

using LogTime = std::chrono::sys_seconds;

struct LogQuery {
  std::optional<size_t> last{};  // -n: the last N lines
  std::optional<LogTime> since{};
  std::optional<LogTime> until{};
  std::string grep{};  // -grep: an RE2 pattern, empty for none
  // True when any filter was asked for.
  bool filters() const { return last || since || until || !grep.empty(); }
};

// Reads -n N, -since and -until (RFC 3339, or a duration such as "10m" counted back from `now`)
// and -grep PATTERN, each with its value as the next word or after "=", and with one or two
// dashes. Other words are left alone. A missing or malformed value, or a pattern RE2 refuses,
// is an error naming the flag.
Result<LogQuery> parseLogQuery(std::span<const std::string> args, LogTime now);

// The time an RFC 3339 stamp at the start of `line` gives ("2026-12-17T10:00:00Z …", fraction
// and offset allowed), and the rest of the line after the stamp and one blank.
struct StampedLine {
  std::optional<LogTime> time;
  std::string_view text;
};
StampedLine splitStamp(std::string_view line);

// Sets the query's `name` ("n", "since", "until" or "grep") from `value` as parseLogQuery reads
// it; a malformed value is an error naming the flag.
Status setLogQueryValue(LogQuery& q, std::string_view name, std::string_view value, LogTime now);

// What a query leaves of `lines`, in order.
struct QueryResult {
  std::vector<std::string> lines;
  // A time window was asked for but no line carries a time: nothing was filtered by time.
  bool untimed = false;
};
// A line without a stamp of its own takes the previous line's (a stack trace follows the line
// that started it); lines before the first stamp are kept unless -since is given.
QueryResult applyLogQuery(const std::vector<std::string>& lines, const LogQuery& q);

// One line as a JSON object for -json: {"time": "…" or null, "line": "…"}.
std::string logLineJson(std::string_view line);

// The newest of `lines` whose bytes, a line break counted after each, fit in `budget`: whole
// lines, except that a newest line longer than the budget alone keeps its end, cut where a
// UTF-8 character starts.
struct LinesWithin {
  std::vector<std::string> lines;
  // Some of the lines, or of the newest line, were left out.
  bool truncated = false;
};
LinesWithin newestWithin(std::vector<std::string> lines, size_t budget);

}  // namespace vorlik
