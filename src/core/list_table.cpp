#include "core/list_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>

#include "core/table_cell.h"
#include "core/terminal.h"
#include "util/json.h"
#include "util/json_scan.h"
#include "util/memory.h"
#include "util/text.h"

namespace vorlik {

namespace {

// Texts made while reading (decoded strings, formatted numbers, nested
// values). A deque never moves what it holds, so views into it stay valid.
using OwnedTexts = std::deque<std::string>;

using Kind = JsonSpan::Kind;

// The cell of a number literal, as the decoder reads it: integer literals
// keep their digits at any length (an id must not change in print),
// everything else goes through a double. nullopt when the literal is out of
// a double's range, where readers disagree.
std::optional<std::string_view> numberCell(const JsonSpan& v, OwnedTexts& owned) {
  std::string_view t = v.text;
  const char* first = t.data();
  const char* last = first + t.size();
  if (v.simple) {
    return t == "-0" ? std::string_view("0") : t;
  }
  double d;
  auto r = std::from_chars(first, last, d);
  if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) {
    return std::nullopt;
  }
  return owned.emplace_back(formatCellNumber(d));
}

// The text cell() gives for the decoded value.
std::optional<std::string_view> cellText(const JsonSpan& v, OwnedTexts& owned) {
  switch (v.kind) {
    case Kind::Null:
      return "";
    case Kind::True:
      return "true";
    case Kind::False:
      return "false";
    case Kind::String:
      if (!v.escaped) {
        return v.text;
      }
      return owned.emplace_back(decodeJsonString(v));
    case Kind::Number:
      return numberCell(v, owned);
    case Kind::Object:
    case Kind::Array:
      break;
  }
  // Nested values are rare in lists; the document form gives them their
  // keys in byte order.
  auto value = parseOrderedJson(v.text);
  if (!value) {
    return std::nullopt;
  }
  return owned.emplace_back(cell(*value));
}

std::string keyText(const JsonSpan& key) {
  return key.escaped ? decodeJsonString(key) : std::string(key.text);
}

// The list inside an answer object: the array under the list key (the last
// one when the key repeats), else the array of an object with exactly one
// member. Validates the whole answer on the way.
bool findList(std::string_view text, std::string_view listKey, JsonSpan& list) {
  JsonScanner doc(text);
  if (JsonScanner probe = doc; probe.enterArray()) {
    return doc.value(list) && doc.atEnd();
  }
  struct Member {
    std::string key;
    JsonSpan value;
  };
  std::vector<Member> members;
  bool valid = doc.enterObject() && doc.eachMember([&](const JsonSpan& key, const JsonSpan& value) {
    members.push_back({keyText(key), value});
    return true;
  });
  if (!valid || !doc.atEnd()) {
    return false;
  }
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == listKey) {
      if (it->value.kind == Kind::Array) {
        list = it->value;
        return true;
      }
      break;
    }
  }
  bool oneKey = !members.empty() &&
                std::all_of(members.begin(), members.end(),
                            [&](const Member& m) { return m.key == members.front().key; });
  if (oneKey && members.back().value.kind == Kind::Array) {
    list = members.back().value;
    return true;
  }
  return false;
}

// Every key of the list's first item in byte order; empty when the first
// item is no object or the list is empty.
std::optional<std::vector<std::string>> firstItemKeys(std::string_view list) {
  JsonScanner s(list);
  bool first = true;
  bool done = false;
  if (!s.enterArray() || !s.nextElement(first, done)) {
    return std::nullopt;
  }
  std::vector<std::string> keys;
  if (done || !s.enterObject()) {
    return keys;
  }
  if (!s.eachMember([&](const JsonSpan& key, const JsonSpan&) {
        keys.push_back(keyText(key));
        return true;
      })) {
    return std::nullopt;
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// The rows of a list for the given columns, plus its set-aside items.
struct Collected {
  size_t items = 0;
  std::vector<std::string_view> cells;  // columns.size() per object item
  std::vector<std::string_view> setAside;
};

// The column of each member's key. Items of a list mostly repeat the same keys in the same
// order: the column of the key at each position is remembered from the last item.
class ColumnMemo {
 public:
  explicit ColumnMemo(const std::vector<std::string>& columns) : columns_(columns) {}

  // The column of `key`, the member at `position` of its item; -1 when it is none.
  int columnOf(size_t position, const JsonSpan& key) {
    if (position >= seen_.size()) {
      seen_.resize(position + 1, {{}, -1});
    }
    SeenKey& memo = seen_[position];
    if (memo.raw.data() == nullptr || memo.raw != key.text) {
      std::string name = keyText(key);
      auto it = std::find(columns_.begin(), columns_.end(), name);
      memo = {key.text, it == columns_.end() ? -1 : static_cast<int>(it - columns_.begin())};
    }
    return memo.column;
  }

 private:
  struct SeenKey {
    std::string_view raw;
    int column;
  };
  const std::vector<std::string>& columns_;
  std::vector<SeenKey> seen_;
};

std::optional<Collected> collectRows(std::string_view list, const std::vector<std::string>& columns,
                                     OwnedTexts& owned) {
  Collected out;
  size_t width = columns.size();
  ColumnMemo memo(columns);
  auto readMember = [&](size_t base, size_t position, const JsonSpan& key, const JsonSpan& value) {
    int column = memo.columnOf(position, key);
    if (column < 0) {
      return true;
    }
    auto text = cellText(value, owned);
    if (text) {
      out.cells[base + static_cast<size_t>(column)] = *text;
    }
    return text.has_value();
  };
  auto readItem = [&](JsonScanner& s) {
    const char* itemStart = s.cursor();
    ++out.items;
    if (!s.enterObject()) {
      JsonSpan value;
      if (!s.value(value)) {
        return false;
      }
      std::optional<std::string_view> text = cellText(value, owned);
      if (!text) {
        return false;
      }
      out.setAside.push_back(*text);
      return true;
    }
    size_t base = out.cells.size();
    out.cells.resize(base + width);
    size_t position = 0;
    if (!s.eachMember([&](const JsonSpan& key, const JsonSpan& value) {
          return readMember(base, position++, key, value);
        })) {
      return false;
    }
    if (out.items == 1 && width > 0) {
      // Room for the rest, guessed from the first item's size, in memory
      // that fills with few page faults.
      size_t itemBytes = static_cast<size_t>(s.cursor() - itemStart) + 1;
      out.cells.reserve((list.size() / itemBytes + 16) * width);
      adviseLargePages(out.cells.data(), out.cells.capacity() * sizeof(std::string_view));
    }
    return true;
  };
  JsonScanner s(list);
  if (!s.enterArray() || !s.eachElement([&] { return readItem(s); }) || !s.atEnd()) {
    return std::nullopt;
  }
  return out;
}

// Each item's cell on its own line, for lists without columns.
std::optional<std::string> itemLines(const Env& env, std::string_view list, OwnedTexts& owned) {
  std::string out;
  JsonScanner s(list);
  bool valid = s.enterArray() && s.eachElement([&] {
    JsonSpan value;
    if (!s.value(value)) {
      return false;
    }
    std::optional<std::string_view> text = cellText(value, owned);
    if (!text) {
      return false;
    }
    if (outIsScreen(env)) {
      out += visibleText(*text);
    } else {
      out += *text;
    }
    out += '\n';
    return true;
  });
  if (!valid) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

namespace {

// The width of each column in characters; `multiByte` gets the bytes beyond one a character.
std::vector<size_t> columnWidths(const TableCells& table, size_t& multiByte) {
  size_t ncols = table.columns.size();
  size_t nrows = ncols == 0 ? 0 : table.cells.size() / ncols;
  std::vector<size_t> widths(ncols);
  for (size_t k = 0; k < ncols; ++k) {
    widths[k] = codePointCount(table.columns[k]);
  }
  multiByte = 0;
  for (size_t r = 0; r < nrows; ++r) {
    for (size_t k = 0; k < ncols; ++k) {
      std::string_view c = table.cells[r * ncols + k];
      size_t w = codePointCount(c);
      widths[k] = std::max(widths[k], w);
      multiByte += c.size() - w;
    }
  }
  return widths;
}

// The columns (of `width`) that some row fills.
std::vector<size_t> filledColumns(const std::vector<std::string_view>& cells, size_t width) {
  size_t nrows = cells.size() / width;
  std::vector<size_t> kept;
  for (size_t k = 0; k < width; ++k) {
    for (size_t r = 0; r < nrows; ++r) {
      if (!cells[r * width + k].empty()) {
        kept.push_back(k);
        break;
      }
    }
  }
  return kept;
}

}  // namespace

namespace {

// Whether some name or cell of `table` would print differently on a screen.
bool tableNeedsVisibleText(const TableCells& table) {
  auto any = [](const auto& texts) {
    return std::any_of(texts.begin(), texts.end(),
                       [](std::string_view t) { return needsVisibleText(t); });
  };
  return any(table.columns) || any(table.cells) || any(table.setAside);
}

}  // namespace

namespace {

// The bytes a table laid out without colour takes, so a long list is built in one allocation.
size_t plainTableSize(const TableCells& table, const std::vector<size_t>& widths,
                      size_t multiByte) {
  size_t nrows = table.columns.empty() ? 0 : table.cells.size() / table.columns.size();
  size_t line = 1;
  for (size_t w : widths) {
    line += w + 2;
  }
  size_t total = (nrows + 1) * line + multiByte;
  for (std::string_view s : table.setAside) {
    total += s.size() + 1;
  }
  return total;
}

std::string layOutVisibleTable(const Env& env, const TableCells& table);

}  // namespace

std::string layOutTable(const Env& env, const TableCells& table) {
  // Names and cells come from the control plane: on a screen they are shown, not obeyed, and
  // measured as shown.
  if (outIsScreen(env) && tableNeedsVisibleText(table)) {
    return layOutVisibleTable(env, table);
  }
  size_t ncols = table.columns.size();
  size_t nrows = ncols == 0 ? 0 : table.cells.size() / ncols;
  size_t multiByte = 0;  // bytes beyond one a character
  const std::vector<size_t> widths = columnWidths(table, multiByte);
  bool plain = colourOff(env);
  std::string out;
  if (plain) {
    reserveLarge(out, plainTableSize(table, widths, multiByte));
  }
  const Colours& c = env.colours();
  auto appendLine = [&](auto textAt, bool header) {
    for (size_t k = 0; k < ncols; ++k) {
      std::string_view text = textAt(k);
      if (plain) {
        out += text;
      } else if (header) {
        out += c.dim;
        out += text;
        out += c.reset;
      } else {
        out += paintValue(env, text);
      }
      if (k + 1 < ncols) {
        out.append(widths[k] + 2 - codePointCount(text), ' ');
      }
    }
    out += '\n';
  };
  std::vector<std::string> headers;
  for (const std::string& col : table.columns) {
    headers.push_back(toUpper(col));
  }
  appendLine([&](size_t k) { return std::string_view(headers[k]); }, true);
  for (size_t r = 0; r < nrows; ++r) {
    appendLine([&](size_t k) { return table.cells[r * ncols + k]; }, false);
  }
  for (std::string_view s : table.setAside) {
    out += s;
    out += '\n';
  }
  return out;
}

namespace {

// `table` with every name and cell made visible, then laid out as usual.
std::string layOutVisibleTable(const Env& env, const TableCells& table) {
  std::vector<std::string> owned;
  owned.reserve(table.cells.size() + table.setAside.size());
  TableCells shown;
  for (const std::string& col : table.columns) {
    shown.columns.push_back(visibleText(col));
  }
  for (std::string_view c : table.cells) {
    shown.cells.emplace_back(owned.emplace_back(visibleText(c)));
  }
  for (std::string_view t : table.setAside) {
    shown.setAside.emplace_back(owned.emplace_back(visibleText(t)));
  }
  return layOutTable(env, shown);
}

}  // namespace

std::optional<std::string> renderListAnswer(const Env& env, std::string_view text,
                                            std::string_view listKey,
                                            std::span<const std::string_view> columns) {
  JsonSpan list;
  if (!findList(text, listKey, list)) {
    return std::nullopt;
  }
  OwnedTexts owned;
  std::vector<std::string> chosen(columns.begin(), columns.end());
  bool fromFirstItem = chosen.empty();
  if (fromFirstItem) {
    auto keys = firstItemKeys(list.text);
    if (!keys) {
      return std::nullopt;
    }
    chosen = std::move(*keys);
  }
  auto rows = collectRows(list.text, chosen, owned);
  if (!rows) {
    return std::nullopt;
  }
  if (rows->items == 0) {
    return paintDim(env, "(none)") + "\n";
  }
  if (!fromFirstItem) {
    // Keep the named columns some item fills.
    size_t width = chosen.size();
    size_t nrows = rows->cells.size() / width;
    std::vector<size_t> kept = filledColumns(rows->cells, width);
    if (kept.empty()) {
      auto keys = firstItemKeys(list.text);
      if (!keys) {
        return std::nullopt;
      }
      chosen = std::move(*keys);
      rows = collectRows(list.text, chosen, owned);
      if (!rows) {
        return std::nullopt;
      }
    } else if (kept.size() < width) {
      std::vector<std::string> names;
      for (size_t k : kept) {
        names.push_back(chosen[k]);
      }
      std::vector<std::string_view> cells;
      cells.reserve(nrows * kept.size());
      for (size_t r = 0; r < nrows; ++r) {
        for (size_t k : kept) {
          cells.push_back(rows->cells[r * width + k]);
        }
      }
      chosen = std::move(names);
      rows->cells = std::move(cells);
    }
  }
  if (chosen.empty()) {
    return itemLines(env, list.text, owned);
  }
  TableCells table{std::move(chosen), std::move(rows->cells), std::move(rows->setAside)};
  return layOutTable(env, table);
}

}  // namespace vorlik
