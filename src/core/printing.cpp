/*
 * Turns an answer body into what the command line prints. That is the raw text under -json, an
 * aligned table when the body holds a list, and re-indented JSON otherwise; text a screen would
 * act on is made visible first. renderParts makes this choice once, and both renderResult and
 * printResult use it. printResult writes the borrowed part straight to the terminal, while
 * renderResult copies it into a string. Tables go through renderTableOf, which picks columns and
 * hands cells to layOutTable; both JSON types share that template through thin overloads.
 */
#include "core/printing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>

#include "core/list_table.h"
#include "core/terminal.h"
#include "util/text.h"

namespace vorlik {

namespace {

template <typename J>
std::vector<std::string> keysOfValue(const J& item) {
  std::vector<std::string> keys;
  if (item.is_object()) {
    for (auto it = item.begin(); it != item.end(); ++it) {
      keys.push_back(it.key());
    }
  }
  // Sorting gives byte order even for OrderedJson, whose iteration follows arrival order.
  std::sort(keys.begin(), keys.end());
  return keys;
}

template <typename J>
std::string renderTableOf(const Env& env, const J& items,
                          std::span<const std::string_view> columns) {
  std::string out;
  if (items.empty()) {
    return paintDim(env, "(none)") + "\n";
  }
  std::vector<std::string> cols;
  // A requested column is kept only if at least one object has a non-empty cell for it, so a
  // column blank in every row disappears. Column order follows `columns`, not the data.
  for (std::string_view name : columns) {
    std::string key(name);
    for (const J& item : items) {
      if (item.is_object()) {
        auto it = item.find(key);
        if (it != item.end() && !cell(*it).empty()) {
          cols.push_back(key);
          break;
        }
      }
    }
  }
  // When no requested column had data, every key of the first item is used instead. For example, a
  // first item of {"b":1,"a":2} gives columns a and b.
  if (cols.empty()) {
    cols = keysOfValue(items.front());
  }
  // There are still no columns when the first item is not an object or is an empty one. Each item
  // is then printed on its own line instead of as a table.
  if (cols.empty()) {
    for (const J& item : items) {
      out += shownOut(env, cell(item));
      out += '\n';
    }
    return out;
  }

  // Texts live here; the table holds views of them.
  std::vector<std::string> texts;
  std::vector<std::string> setAside;
  // Cells are stored row by row, one per column, and a missing key gives an empty cell. Non-object
  // items are collected apart, so they never shift the row width.
  for (const J& item : items) {
    if (!item.is_object()) {
      setAside.push_back(cell(item));
      continue;
    }
    for (const std::string& col : cols) {
      auto it = item.find(col);
      texts.push_back(it != item.end() ? cell(*it) : std::string());
    }
  }
  TableCells table;
  table.columns = std::move(cols);
  // `cells` is filled only after `texts` stops growing, since growth could move the strings the
  // views point at. `texts` outlives the layOutTable call.
  table.cells.assign(texts.begin(), texts.end());
  table.setAside.assign(setAside.begin(), setAside.end());
  return layOutTable(env, table);
}

}  // namespace

std::vector<std::string> keysOf(const Json& item) {
  return keysOfValue(item);
}
std::vector<std::string> keysOf(const OrderedJson& item) {
  return keysOfValue(item);
}

std::string renderTable(const Env& env, const Json& items,
                        std::span<const std::string_view> columns) {
  return renderTableOf(env, items, columns);
}

std::string renderTable(const Env& env, const OrderedJson& items,
                        std::span<const std::string_view> columns) {
  return renderTableOf(env, items, columns);
}

namespace {

// What printResult prints, split as a borrowed head (the answer itself, for
// raw and plain text) and owned text (tables and re-encoded JSON), so long
// answers are never copied just to be printed.
struct Rendered {
  std::string_view raw;
  std::string text;
};

Rendered renderParts(const Env& env, std::string_view body, std::string_view listKey,
                     std::span<const std::string_view> columns) {
  std::string_view trimmed = trimSpaceView(body);
  // An answer of only whitespace prints nothing, because both fields stay empty.
  if (trimmed.empty()) {
    return {};
  }
  // An answer that is no list or object prints as it came, unless a screen would obey it.
  auto plainText = [&](std::string_view text) -> Rendered {
    if (outIsScreen(env) && needsVisibleText(text, true)) {
      return {{}, visibleText(text, true) + "\n"};
    }
    return {text, ""};
  };
  // Under -json the body is left as it came, apart from the trimming.
  if (env.options.jsonOutput) {
    return plainText(trimmed);
  }
  // A list found by renderListAnswer is used as is. Only otherwise is the whole body parsed here.
  if (auto table = renderListAnswer(env, trimmed, listKey, columns)) {
    return {{}, std::move(*table)};
  }
  // Parsed keeping members in arrival order: cheaper than a sorted map;
  // byte order is applied where output needs it.
  auto value = parseOrderedJson(trimmed);
  if (!value) {
    return plainText(trimmed);
  }
  if (auto table = renderListDocument(env, *value, listKey, columns)) {
    return {{}, std::move(*table)};
  }
  // Anything else that parses, such as an object with no list in it, is re-encoded with
  // indentation through the Json type, so members come out in key order.
  return {{}, shownOut(env, encodeJson(Json(*value), true), true) + "\n"};
}

}  // namespace

std::optional<std::string> renderListDocument(const Env& env, const OrderedJson& answer,
                                              std::string_view listKey,
                                              std::span<const std::string_view> columns) {
  if (answer.is_array()) {
    return renderTable(env, answer, columns);
  }
  if (!answer.is_object()) {
    return std::nullopt;
  }
  // An array at `listKey` is used even when other members are present.
  auto it = answer.find(std::string(listKey));
  if (it != answer.end() && it->is_array()) {
    return renderTable(env, *it, columns);
  }
  // Otherwise a lone member holding an array is taken whatever its name. For example,
  // {"items":[...]} is tabled with listKey "apps".
  if (answer.size() == 1 && answer.begin()->is_array()) {
    return renderTable(env, *answer.begin(), columns);
  }
  return std::nullopt;
}

std::string renderResult(const Env& env, std::string_view body, std::string_view listKey,
                         std::span<const std::string_view> columns) {
  Rendered r = renderParts(env, body, listKey, columns);
  // A borrowed head means plain text, which gets its own newline here. Owned text is returned as
  // rendered.
  if (!r.raw.empty()) {
    return std::string(r.raw) + "\n";
  }
  return r.text;
}

void printResult(Env& env, std::string_view body, std::string_view listKey,
                 std::span<const std::string_view> columns) {
  Rendered r = renderParts(env, body, listKey, columns);
  if (!r.raw.empty()) {
    // Writes the borrowed view directly, so a long body is never copied into a new string.
    env.term.out.write(r.raw.data(), static_cast<std::streamsize>(r.raw.size()));
    env.term.out << '\n';
    return;
  }
  env.term.out << r.text;
}

}  // namespace vorlik
