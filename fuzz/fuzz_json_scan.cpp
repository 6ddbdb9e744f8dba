// Differential: the byte-level JSON scanner accepts exactly what nlohmann accepts (up to its
// depth limit), and the byte-level list table equals the document table whenever it answers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/list_table.h"
#include "core/printing.h"
#include "fuzz_check.h"
#include "support/fake_env.h"
#include "util/json.h"
#include "util/json_scan.h"

using vorlik::fuzz::require;

namespace {

// The deepest nesting of brackets, ignoring strings only roughly (an over-estimate is fine: it
// only skips the comparison).
size_t roughDepth(std::string_view text) {
  size_t depth = 0;
  size_t most = 0;
  for (char c : text) {
    if (c == '[' || c == '{') {
      most = std::max(most, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return most;
}

bool scannerAccepts(std::string_view text) {
  vorlik::JsonScanner s(text);
  vorlik::JsonSpan v;
  if (!s.value(v) || !s.atEnd()) {
    return false;
  }
  if (v.kind == vorlik::JsonSpan::Kind::String) {
    (void)vorlik::decodeJsonString(v);
  }
  return true;
}

// The table the general path shows for the list an answer carries; nullopt when it carries none.
std::optional<std::string> throughDocument(const vorlik::Env& env, std::string_view text,
                                           std::string_view listKey,
                                           std::span<const std::string_view> columns) {
  auto value = vorlik::parseOrderedJson(text);
  if (!value) {
    return std::nullopt;
  }
  if (value->is_array()) {
    return vorlik::renderTable(env, *value, columns);
  }
  if (!value->is_object()) {
    return std::nullopt;
  }
  auto it = value->find(std::string(listKey));
  if (it != value->end() && it->is_array()) {
    return vorlik::renderTable(env, *it, columns);
  }
  if (value->size() == 1 && value->begin()->is_array()) {
    return vorlik::renderTable(env, *value->begin(), columns);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool ours = scannerAccepts(text);
  // nlohmann reads a NUL byte as the end of the input; the scanner rightly refuses what follows.
  if (roughDepth(text) < 900 && text.find('\0') == std::string_view::npos) {
    bool theirs = nlohmann::json::accept(text);
    require(ours == theirs, "scanner and nlohmann disagree");
  }

  vorlik::test::FakeEnv f;
  static constexpr std::array<std::string_view, 0> kNoColumns{};
  static constexpr std::array<std::string_view, 3> kColumns{"name", "id", "missing"};
  for (bool withColumns : {false, true}) {
    std::span<const std::string_view> cols =
        withColumns ? std::span<const std::string_view>(kColumns) : kNoColumns;
    auto fast = vorlik::renderListAnswer(f.env, text, "apps", cols);
    if (!fast) {
      continue;
    }
    require(ours, "a table from invalid JSON");
    auto slow = throughDocument(f.env, text, "apps", cols);
    require(slow.has_value() && *slow == *fast, "byte table differs from the document table");
  }
  return 0;
}
