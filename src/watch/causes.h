#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/patterns.h"

namespace vorlik {

// One known failure: a one-line diagnosis and what to do about it.
struct cause {
  std::string what;
  std::string why;
};

// A row of a cause table: the log pattern (RE2) and the cause it names.
struct causeRow {
  LazyRegex pattern;
  const char* what;
  const char* why;
};

// Known causes of a failed build, searched in order against the build log.
extern const std::span<const causeRow> buildCauses;
// Known causes of a crashing container, searched in order against its log.
extern const std::span<const causeRow> runtimeCauses;

// The cause of the first row, in table order, whose pattern matches anywhere in `text`.
std::optional<cause> firstMatch(std::string_view text, std::span<const causeRow> table);
// firstMatch over buildCauses.
std::optional<cause> explainBuildFailure(std::string_view log);
// firstMatch over runtimeCauses.
std::optional<cause> explainRuntimeFailure(std::string_view log);

}  // namespace vorlik
