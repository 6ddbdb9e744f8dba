#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/table_cell.h"
#include "util/json.h"

namespace vorlik {

// Prints a successful answer: raw under -json, a table for a list of
// objects, indented JSON otherwise. Never fails.
void printResult(Env& env, std::string_view body, std::string_view listKey,
                 std::span<const std::string_view> columns);

// The text printResult prints (empty for an empty answer).
std::string renderResult(const Env& env, std::string_view body, std::string_view listKey,
                         std::span<const std::string_view> columns);

// The table of the list a decoded answer carries: the answer itself when it is an array, else
// its member `listKey`, else its only member, when that is an array. nullopt when it has none.
std::optional<std::string> renderListDocument(const Env& env, const OrderedJson& answer,
                                              std::string_view listKey,
                                              std::span<const std::string_view> columns);

// A list of items as an aligned table, "(none)" when empty.
std::string renderTable(const Env& env, const Json& items,
                        std::span<const std::string_view> columns);
std::string renderTable(const Env& env, const OrderedJson& items,
                        std::span<const std::string_view> columns);

// The keys of an object in byte order; empty for anything else.
std::vector<std::string> keysOf(const Json& item);
std::vector<std::string> keysOf(const OrderedJson& item);

}  // namespace vorlik
