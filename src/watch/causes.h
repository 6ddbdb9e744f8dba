#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/patterns.h"

namespace vorlik {

// One known failure: a one-line diagnosis and what to do about it.
struct Cause {
  std::string what;
  std::string why;
};

// A row of a cause table: the log pattern (RE2) and the cause it names.
struct CauseRow {
  LazyRegex pattern;
  const char* what;
  const char* why;
};

// Known causes of a failed build, searched in order against the build log.
extern const std::span<const CauseRow> buildCauses;
// Known causes of a crashing container, searched in order against its log.
extern const std::span<const CauseRow> runtimeCauses;

// The cause of the first row, in table order, whose pattern matches anywhere in `text`.
std::optional<Cause> firstMatch(std::string_view text, std::span<const CauseRow> table);
// firstMatch over buildCauses.
std::optional<Cause> explainBuildFailure(std::string_view log);
// firstMatch over runtimeCauses.
std::optional<Cause> explainRuntimeFailure(std::string_view log);

}  // namespace vorlik
