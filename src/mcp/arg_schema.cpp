// The check of a tool call's arguments against the tool's input schema, before the tool runs.
#include "mcp/arg_schema.h"

#include <string>

namespace vorlik {
namespace {

std::string argName(std::string_view name) {
  return "\"" + std::string(name) + "\"";
}

std::string typeWord(std::string_view type) {
  if (type == "integer") {
    return "an integer";
  }
  if (type == "object") {
    return "an object";
  }
  if (type == "array") {
    return "an array";
  }
  return "a " + std::string(type);
}

bool hasType(const Json& v, std::string_view type) {
  if (type == "string") {
    return v.is_string();
  }
  if (type == "integer") {
    return v.is_number_integer() ||
           (v.is_number_float() && v.get<double>() == static_cast<double>(v.get<int64_t>()));
  }
  if (type == "number") {
    return v.is_number();
  }
  if (type == "boolean") {
    return v.is_boolean();
  }
  if (type == "object") {
    return v.is_object();
  }
  if (type == "array") {
    return v.is_array();
  }
  return true;
}

std::optional<std::string> checkValue(const Json& schema, const Json& v, const std::string& name);

// The first fault of the object `v`'s members against `schema`: unknown, wrong or missing ones.
std::optional<std::string> checkObject(const Json& schema, const Json& v, const std::string& name) {
  auto props = schema.find("properties");
  auto extra = schema.find("additionalProperties");
  for (const auto& [key, value] : v.items()) {
    std::string inner = name.empty() ? key : name + "." + key;
    if (props != schema.end() && props->contains(key)) {
      if (auto bad = checkValue((*props)[key], value, inner)) {
        return bad;
      }
    } else if (extra != schema.end() && extra->is_boolean() && !extra->get<bool>()) {
      return "unknown argument " + argName(inner);
    } else if (extra != schema.end() && extra->is_object()) {
      if (auto bad = checkValue(*extra, value, inner)) {
        return bad;
      }
    }
  }
  if (auto req = schema.find("required"); req != schema.end()) {
    for (const Json& r : *req) {
      std::string key = r.get<std::string>();
      if (!v.contains(key)) {
        return "missing argument " + argName(name.empty() ? key : name + "." + key);
      }
    }
  }
  return std::nullopt;
}

// The first fault of `v` against one rule of an allOf: a plain schema, or an if/then whose
// `then` holds when `v` fits its `if` (the fault then says which values of `if` made it apply).
std::optional<std::string> checkRule(const Json& rule, const Json& v, const std::string& name) {
  auto cond = rule.find("if");
  if (cond == rule.end()) {
    return checkValue(rule, v, name);
  }
  auto then = rule.find("then");
  if (then == rule.end() || checkValue(*cond, v, name)) {
    return std::nullopt;
  }
  auto bad = checkValue(*then, v, name);
  if (!bad || !v.is_object() || !cond->contains("properties")) {
    return bad;
  }
  std::string when;
  for (const auto& [key, sub] : (*cond)["properties"].items()) {
    if (v.contains(key)) {
      when += (when.empty() ? " when " : " and ") + argName(key) + " is " + encodeJson(v[key]);
    }
  }
  return *bad + when;
}

// The first fault of `v` against `schema`, described for the argument `name`. The rules of an
// allOf come first: they are the narrower ones (the verbs of one kind before the verbs of all).
std::optional<std::string> checkValue(const Json& schema, const Json& v, const std::string& name) {
  if (auto all = schema.find("allOf"); all != schema.end() && all->is_array()) {
    for (const Json& rule : *all) {
      if (auto bad = checkRule(rule, v, name)) {
        return bad;
      }
    }
  }
  if (auto t = schema.find("type"); t != schema.end() && t->is_string()) {
    std::string type = t->get<std::string>();
    if (!hasType(v, type)) {
      return "argument " + argName(name) + " must be " + typeWord(type);
    }
  }
  if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
    if (std::find(e->begin(), e->end(), v) == e->end()) {
      std::string options;
      for (const Json& o : *e) {
        options += (options.empty() ? "" : ", ") + encodeJson(o);
      }
      return "argument " + argName(name) + " must be one of " + options;
    }
  }
  if (v.is_number()) {
    double d = v.get<double>();
    if (auto lo = schema.find("minimum"); lo != schema.end() && d < lo->get<double>()) {
      return "argument " + argName(name) + " must be at least " + encodeJson(*lo);
    }
    if (auto hi = schema.find("maximum"); hi != schema.end() && d > hi->get<double>()) {
      return "argument " + argName(name) + " must be at most " + encodeJson(*hi);
    }
  }
  if (v.is_array()) {
    if (auto items = schema.find("items"); items != schema.end()) {
      for (size_t i = 0; i < v.size(); ++i) {
        if (auto bad = checkValue(*items, v[i], name + "[" + std::to_string(i) + "]")) {
          return bad;
        }
      }
    }
  }
  if (v.is_object()) {
    return checkObject(schema, v, name);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> checkArguments(const Json& schema, const Json& args) {
  return checkValue(schema, args, "");
}

}  // namespace vorlik
