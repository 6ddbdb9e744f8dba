#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "util/errors.h"

namespace vorlik {

using Json = nlohmann::json;                 // untyped values, object keys in byte order
using OrderedJson = nlohmann::ordered_json;  // records, fields in declared order

// Encodes a value the way the platform's encoder does: "<", ">" and "&" as
// \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 as U+FFFD,
// integers with all their digits, doubles in their shortest form. `indent`
// gives two-space indentation; there is never a trailing line break.
std::string encodeJson(const Json& value, bool indent = false);
std::string encodeJson(const OrderedJson& value, bool indent = false);

// Appends `s` as a quoted JSON string with the escapes above.
void appendJsonString(std::string& out, std::string_view s);

// Shortest text that reads back to `d`, in the encoder's style (exponent
// only below 1e-6 or from 1e21 on).
std::string formatJsonNumber(double d);
// Shortest text that reads back to `d`, never with an exponent.
std::string formatPlainNumber(double d);
// A double as a table cell shows it: whole numbers within 64 bits as plain
// integers, anything else as formatPlainNumber.
std::string formatCellNumber(double d);

// Deepest nesting of arrays and objects taken in or sent.
inline constexpr int kMaxJsonDepth = 1000;
// True when `text` nests arrays and objects deeper than kMaxJsonDepth.
bool nestedTooDeep(std::string_view text);

// Parses `text`; nullopt on any error (bad syntax, invalid UTF-8, too deep).
std::optional<Json> parseJson(std::string_view text);
// As parseJson, keeping object members in the order they arrive, for
// printing: an integer too large for 64 bits becomes a binary value holding
// its digits, which encodeJson writes back unchanged.
std::optional<OrderedJson> parseOrderedJson(std::string_view text);

// Reading records out of decoded values: absent and null members leave the
// field as it is; a member of another type is an error naming the field.

// "json: cannot unmarshal <type of v> into <into>".
std::string jsonTypeError(const Json& v, std::string_view into);
// Decodes an object (null reads as an empty object).
Result<Json> decodeJsonObject(std::string_view text);
Status readStringField(const Json& obj, const char* key, std::string& out);
Status readIntField(const Json& obj, const char* key, int64_t& out);
Status readBoolField(const Json& obj, const char* key, bool& out);

// A record's members and the fields they are read into.
using StringFields = std::initializer_list<std::pair<const char*, std::string*>>;
using IntFields = std::initializer_list<std::pair<const char*, int64_t*>>;
// Reads each member into its field in the order listed; stops at the first error.
Status readFields(const Json& obj, StringFields fields);
Status readFields(const Json& obj, IntFields fields);

}  // namespace vorlik
