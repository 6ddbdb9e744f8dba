#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"

namespace vorlik {

// A table ready to be laid out: the column names, the cell texts row by
// row (columns.size() per row), and the texts of items that are no objects.
struct TableCells {
  std::vector<std::string> columns;
  std::vector<std::string_view> cells;
  std::vector<std::string_view> setAside;
};

// The header painted dim, one aligned line per row with cells painted by
// paintValue, then the set-aside texts unpainted. Widths count code points.
std::string layOutTable(const Env& env, const TableCells& table);

// What printResult shows for an answer that is a list (an array, or an
// object carrying one), read straight from the answer's bytes without
// building a document. nullopt when the answer is no list, is not valid
// JSON, or holds something only the general path reads the way the
// platform does; the caller then takes that path.
std::optional<std::string> renderListAnswer(const Env& env, std::string_view text,
                                            std::string_view listKey,
                                            std::span<const std::string_view> columns);

}  // namespace vorlik
