/*
 * Encodes nlohmann JSON values as text and parses text back into them, with helpers for reading
 * typed record fields. Encoding walks containers with an explicit frame stack and sends each
 * scalar through encodeScalar, each string through appendJsonString and each double through
 * formatJsonNumber, whose shortest form comes from std::to_chars. Parsing first rejects text
 * nested deeper than kMaxJsonDepth, then replaces invalid UTF-8 with U+FFFD, then calls the
 * library parser with exceptions off. The ordered variant parses through a SAX handler that stores
 * oversized integer literals as a binary value holding their digits, which encodeScalar writes
 * back unchanged. The read*Field functions leave the destination untouched for absent or null
 * members and return an Error naming the field for any other type.
 */
#include "util/json.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "util/text.h"

namespace vorlik {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// Scalars: everything but arrays and objects.
template <typename J>
void encodeScalar(std::string& out, const J& v) {
  // Types not listed, such as null, fall to the default branch and print as null.
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      out += formatJsonNumber(v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      appendJsonString(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary: {
      // An integer literal beyond 64 bits, kept as its digits.
      const auto& digits = v.get_binary();
      // The bytes are the ASCII digits stored by KeepDigitsParser, appended without quotes so the
      // literal reads back as the same number.
      out.append(digits.begin(), digits.end());
      return;
    }
    default:
      out += "null";
      return;
  }
}

// Walks the value with a stack of its own, so no nesting depth can exhaust the call stack.
template <typename J>
void encodeValue(std::string& out, const J& root, bool indent) {
  // One open container: the container, an iterator to its next child, and whether no comma is
  // needed yet.
  struct Frame {
    const J* value;
    typename J::const_iterator next;
    bool first;
  };
  std::vector<Frame> open;
  // Each open level indents two spaces.
  auto newline = [&](size_t depth) {
    out += '\n';
    out.append(depth * 2, ' ');
  };
  // Writes a scalar or an empty container whole; opens any other container.
  auto start = [&](const J& v) {
    if (!v.is_array() && !v.is_object()) {
      encodeScalar(out, v);
    } else if (v.empty()) {
      out += v.is_array() ? "[]" : "{}";
    } else {
      out += v.is_array() ? '[' : '{';
      open.push_back(Frame{&v, v.cbegin(), true});
    }
  };
  start(root);
  while (!open.empty()) {
    Frame& f = open.back();
    // Children of the top frame sit one level deeper than its brackets; with indent, [1] traces to
    // "[", "\n  1", then "\n]".
    size_t depth = open.size();
    if (f.next == f.value->cend()) {
      if (indent) {
        newline(depth - 1);
      }
      out += f.value->is_array() ? ']' : '}';
      open.pop_back();
      continue;
    }
    if (!f.first) {
      out += ',';
    }
    f.first = false;
    if (indent) {
      newline(depth);
    }
    if (f.value->is_object()) {
      // Keys get the same escaping as string values.
      appendJsonString(out, f.next.key());
      out += indent ? ": " : ":";
    }
    const J& item = *f.next;
    // Advanced before start(), which may push a frame and reallocate open, leaving f dangling.
    ++f.next;
    start(item);
  }
}

std::string shortest(double d, std::chars_format fmt) {
  // 400 bytes hold the longest fixed-notation form of any finite double (5e-324 needs about 330
  // characters), so to_chars has room and res.ptr marks the end of the text.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, d, fmt);
  return std::string(buf, res.ptr);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          appendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A zero length marks bytes that do not form a valid UTF-8 sequence at i; only that one byte
    // is consumed before the scan resumes.
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are escaped: they end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      appendUnicodeEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
    } else {
      // Valid multi-byte sequences are copied as raw UTF-8, not escaped.
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string formatJsonNumber(double d) {
  if (!std::isfinite(d)) {
    return "null";
  }
  double a = std::fabs(d);
  // Scientific form only outside [1e-6, 1e21); zero takes the fixed branch and prints as 0.
  // Example: 1e-7 comes back from to_chars as "1e-07" and is trimmed to "1e-7", while 1e21 gives
  // "1e+21" and keeps its plus sign.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = shortest(d, std::chars_format::scientific);
    // Two-digit negative exponents lose their leading zero: 1e-07 → 1e-7.
    auto e = s.find("e-0");
    // Only a two-digit exponent starting with 0 is trimmed, because s must end right after "e-0X";
    // e-100 never contains "e-0".
    if (e != std::string::npos && s.size() == e + 4) {
      s.erase(e + 2, 1);
    }
    return s;
  }
  return shortest(d, std::chars_format::fixed);
}

std::string formatCellNumber(double d) {
  // Range is [-2^63, 2^63): both bounds are exact doubles, and the upper one is excluded because
  // 2^63 does not fit in int64. Example: 3.0 gives "3", -0.0 gives "0", 2.5 gives "2.5", 1e20
  // gives twenty-one digits.
  if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
      d < 9223372036854775808.0) {
    return std::to_string(static_cast<int64_t>(d));
  }
  return formatPlainNumber(d);
}

std::string formatPlainNumber(double d) {
  if (!std::isfinite(d)) {
    return "null";
  }
  // Fixed notation throughout: 1e-7 prints as 0.0000001.
  return shortest(d, std::chars_format::fixed);
}

std::string encodeJson(const Json& value, bool indent) {
  std::string out;
  encodeValue(out, value, indent);
  return out;
}

std::string encodeJson(const OrderedJson& value, bool indent) {
  std::string out;
  encodeValue(out, value, indent);
  return out;
}

namespace {

// Counts bracket depth outside string literals without checking syntax; inside a string a
// backslash skips the next character, so an escaped quote does not end it. Returns as soon as one
// level passes kMaxJsonDepth.
bool tooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        return true;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Invalid UTF-8 bytes become U+FFFD, as the platform's decoder reads them.
std::optional<std::string> sanitizeUtf8(std::string_view text) {
  // The ASCII prefix is skipped once and later copied whole. The first pass only checks, so valid
  // text costs no copy: nullopt tells the caller to keep the original.
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) {
    ++i;
  }
  bool clean = true;
  for (size_t k = i; k < text.size();) {
    if (static_cast<unsigned char>(text[k]) < 0x80) {
      ++k;
      continue;
    }
    size_t n = utf8SequenceLength(text, k);
    if (n == 0) {
      clean = false;
      break;
    }
    k += n;
  }
  if (clean) {
    return std::nullopt;
  }
  std::string out(text.substr(0, i));
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    size_t n = utf8SequenceLength(text, i);
    if (n == 0) {
      // The UTF-8 encoding of U+FFFD, one per rejected byte.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

bool nestedTooDeep(std::string_view text) {
  return tooDeep(text);
}

// Builds values as the library does, except that an integer literal too
// large for 64 bits keeps its digits (as a binary value holding them)
// instead of turning into a double that loses them.
template <typename J>
class KeepDigitsParser : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  using Base::Base;

  // NOLINTNEXTLINE(readability-identifier-naming): the parser calls it by this name
  bool number_float(typename Base::number_float_t val, const typename Base::string_t& text) {
    // The library sends here every number it cannot store as a 64-bit integer; text without '.',
    // 'e' or 'E' is then an integer literal too large, kept as its digit bytes. Example:
    // 18446744073709551616 (2^64) arrives here and stays exact.
    if (text.find_first_of(".eE") == std::string::npos) {
      typename Base::binary_t digits(std::vector<std::uint8_t>(text.begin(), text.end()));
      return Base::binary(digits);
    }
    return Base::number_float(val, text);
  }
};

template <typename J>
std::optional<J> parseAs(std::string_view text, bool keepDigits = false) {
  // Depth is checked on the raw text; sanitizing only replaces non-ASCII bytes, so the bracket
  // count would not change.
  if (tooDeep(text)) {
    return std::nullopt;
  }
  auto cleaned = sanitizeUtf8(text);
  std::string_view input = cleaned ? std::string_view(*cleaned) : text;
  if (keepDigits) {
    J v;
    // The false turns exceptions off, so a syntax error makes sax_parse return false instead of
    // throwing.
    KeepDigitsParser<J> sax(v, false);
    if (!J::sax_parse(input, &sax)) {
      return std::nullopt;
    }
    return v;
  }
  // No callback and exceptions off: a syntax error gives a discarded value, not a throw.
  J v = J::parse(input, nullptr, false);
  if (v.is_discarded()) {
    return std::nullopt;
  }
  return v;
}

std::optional<Json> parseJson(std::string_view text) {
  return parseAs<Json>(text);
}

std::optional<OrderedJson> parseOrderedJson(std::string_view text) {
  // Only the ordered variant keeps oversized integers; parseJson lets the library turn them into
  // doubles.
  return parseAs<OrderedJson>(text, true);
}

std::string jsonTypeError(const Json& v, std::string_view into) {
  return std::string("json: cannot unmarshal ") + v.type_name() + " into " + std::string(into);
}

Result<Json> decodeJsonObject(std::string_view text) {
  auto v = parseJson(text);
  if (!v) {
    return errorf("invalid JSON");
  }
  // A literal null decodes as an empty object, so callers can read fields from it without a
  // separate case.
  if (v->is_null()) {
    return Json::object();
  }
  if (!v->is_object()) {
    return errorf(jsonTypeError(*v, "an object"));
  }
  return *v;
}

namespace {

std::string fieldType(const char* key, const char* type) {
  return std::string("field \"") + key + "\" of type " + type;
}

}  // namespace

Status readStringField(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return std::nullopt;
  }
  if (!it->is_string()) {
    return Error(jsonTypeError(*it, fieldType(key, "string")));
  }
  out = it->get<std::string>();
  return std::nullopt;
}

Status readIntField(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return std::nullopt;
  }
  // is_number_integer also holds for unsigned values, so an unsigned above INT64_MAX is refused
  // separately; floats such as 1.0 are refused as well.
  if (!it->is_number_integer() ||
      (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
    return Error(jsonTypeError(*it, fieldType(key, "int")));
  }
  out = it->get<int64_t>();
  return std::nullopt;
}

Status readBoolField(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return std::nullopt;
  }
  if (!it->is_boolean()) {
    return Error(jsonTypeError(*it, fieldType(key, "bool")));
  }
  out = it->get<bool>();
  return std::nullopt;
}

Status readFields(const Json& obj, StringFields fields) {
  // Fields read before an error keep their new values; later ones are left as they were.
  for (auto [key, field] : fields) {
    if (auto e = readStringField(obj, key, *field)) {
      return e;
    }
  }
  return std::nullopt;
}

Status readFields(const Json& obj, IntFields fields) {
  for (auto [key, field] : fields) {
    if (auto e = readIntField(obj, key, *field)) {
      return e;
    }
  }
  return std::nullopt;
}

}  // namespace vorlik
