#include "core/table_cell.h"

#include <cstdint>

namespace vorlik {
namespace {

template <typename J>
std::string cellOf(const J& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "";
    case Json::value_t::boolean:
      return v.template get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(v.template get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.template get<uint64_t>());
    case Json::value_t::number_float:
      return formatCellNumber(v.template get<double>());
    case Json::value_t::binary: {
      // An integer beyond 64 bits, kept as its digits by the reader.
      const auto& digits = v.get_binary();
      return std::string(digits.begin(), digits.end());
    }
    case Json::value_t::string:
      return v.template get<std::string>();
    default:
      // Nested values print with their keys in byte order.
      return encodeJson(Json(v), false);
  }
}

}  // namespace

std::string cell(const Json& v) {
  return cellOf(v);
}
std::string cell(const OrderedJson& v) {
  return cellOf(v);
}

}  // namespace vorlik
