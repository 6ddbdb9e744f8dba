#include "core/printing.h"

#include <cmath>
#include <cstdint>
#include <ostream>

#include "core/terminal.h"
#include "core/text.h"

namespace vorlik {

std::vector<std::string> keysOf(const json& item) {
  std::vector<std::string> keys;
  if (item.is_object()) {
    for (auto it = item.begin(); it != item.end(); ++it) {
      keys.push_back(it.key());
    }
  }
  return keys;
}

std::string cell(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return "";
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case json::value_t::number_float: {
      double d = v.get<double>();
      // Whole numbers within 64 bits print as integers.
      if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
          d < 9223372036854775808.0) {
        return std::to_string(static_cast<int64_t>(d));
      }
      return formatPlainNumber(d);
    }
    case json::value_t::string:
      return v.get<std::string>();
    default:
      return encodeJson(v, false);
  }
}

std::string renderTable(const Env& env, const json& items,
                        std::span<const std::string_view> columns) {
  std::string out;
  if (items.empty()) {
    return paintDim(env, "(none)") + "\n";
  }
  const Colours& c = env.colours();
  bool plain = colourOff(env);

  std::vector<std::string> cols;
  for (std::string_view name : columns) {
    std::string key(name);
    for (const json& item : items) {
      if (item.is_object()) {
        auto it = item.find(key);
        if (it != item.end() && !cell(*it).empty()) {
          cols.push_back(key);
          break;
        }
      }
    }
  }
  if (cols.empty()) {
    cols = keysOf(items.front());
  }
  if (cols.empty()) {
    for (const json& item : items) {
      out += cell(item);
      out += '\n';
    }
    return out;
  }

  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> setAside;
  rows.reserve(items.size());
  std::vector<size_t> widths(cols.size());
  for (size_t k = 0; k < cols.size(); ++k) {
    widths[k] = codePointCount(cols[k]);
  }
  for (const json& item : items) {
    if (!item.is_object()) {
      setAside.push_back(cell(item));
      continue;
    }
    std::vector<std::string> row(cols.size());
    for (size_t k = 0; k < cols.size(); ++k) {
      auto it = item.find(cols[k]);
      if (it != item.end()) {
        row[k] = cell(*it);
      }
      widths[k] = std::max(widths[k], codePointCount(row[k]));
    }
    rows.push_back(std::move(row));
  }

  auto appendLine = [&](const std::vector<std::string>& texts, bool header) {
    for (size_t k = 0; k < texts.size(); ++k) {
      const std::string& t = texts[k];
      if (plain) {
        out += t;
      } else if (header) {
        out += c.dim + t + c.reset;
      } else {
        out += paintValue(env, t);
      }
      if (k + 1 < texts.size()) {
        out.append(widths[k] + 2 - codePointCount(t), ' ');
      }
    }
    out += '\n';
  };
  std::vector<std::string> headers;
  for (const std::string& col : cols) {
    headers.push_back(toUpper(col));
  }
  appendLine(headers, true);
  for (const auto& row : rows) {
    appendLine(row, false);
  }
  for (const std::string& s : setAside) {
    out += s;
    out += '\n';
  }
  return out;
}

std::string renderResult(const Env& env, std::string_view body, std::string_view listKey,
                         std::span<const std::string_view> columns) {
  std::string trimmed = trimSpace(body);
  if (trimmed.empty()) {
    return "";
  }
  if (env.options.jsonOutput) {
    return trimmed + "\n";
  }
  auto value = parseJson(trimmed);
  if (!value) {
    return trimmed + "\n";
  }
  if (value->is_object()) {
    auto it = value->find(std::string(listKey));
    if (it != value->end() && it->is_array()) {
      return renderTable(env, *it, columns);
    }
    if (value->size() == 1 && value->begin()->is_array()) {
      return renderTable(env, *value->begin(), columns);
    }
  } else if (value->is_array()) {
    return renderTable(env, *value, columns);
  }
  return encodeJson(*value, true) + "\n";
}

void printResult(Env& env, std::string_view body, std::string_view listKey,
                 std::span<const std::string_view> columns) {
  env.term.out << renderResult(env, body, listKey, columns);
}

}  // namespace vorlik
