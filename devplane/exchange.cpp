/*
 * Gives every route the same ways to answer and to read a request: JSON, error and HTML answers,
 * conversions between the two JSON value types, path splitting, and the Exchange helpers that
 * parse a body, pick a name and a project, and read form fields. Helpers that can fail send their
 * own 400 or 500 answer and then return nullopt or false, so a handler needs only to return when
 * one reports failure.
 */
#include "devplane/exchange.h"

#include "util/text.h"
#include "util/url.h"

namespace vorlik::devplane {

void sendJson(httplib::Response& res, int status, const OrderedJson& body) {
  res.status = status;
  res.set_content(encodeJson(body), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& message,
               const std::string& code) {
  OrderedJson body;
  body["error"] = message;
  body["code"] = code;
  sendJson(res, status, body);
}

void sendHtml(httplib::Response& res, int status, const std::string& html) {
  res.status = status;
  res.set_content(html, "text/html; charset=utf-8");
}

// A float counts only when it has no fraction: 3.0 gives 3 and 3.5 gives nullopt. Strings,
// booleans and null also give nullopt.
std::optional<int64_t> asInt(const Json& v) {
  if (v.is_number_integer()) {
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) {
      return static_cast<int64_t>(d);
    }
  }
  return std::nullopt;
}

// Stored text that fails to parse becomes an empty object, so readers of a damaged column still
// get an object to look into.
Json parseStored(const std::string& text) {
  auto v = parseJson(text);
  return v ? *v : Json::object();
}

OrderedJson toOrdered(const Json& v) {
  if (v.is_object()) {
    OrderedJson out = OrderedJson::object();
    auto& fields = out.get_ref<OrderedJson::object_t&>();
    fields.reserve(v.size());
    // The keys are unique already: appending skips the ordered map's search for an equal key,
    // which made a large object cost quadratic time.
    for (const auto& [key, item] : v.items()) {
      fields.OrderedJson::object_t::Container::emplace_back(key, toOrdered(item));
    }
    return out;
  }
  if (v.is_array()) {
    OrderedJson out = OrderedJson::array();
    out.get_ref<OrderedJson::array_t&>().reserve(v.size());
    for (const Json& item : v) {
      out.push_back(toOrdered(item));
    }
    return out;
  }
  // Scalars have no keys to order, so each one passes through its own text.
  return OrderedJson::parse(v.dump());
}

// Empty pieces from leading, trailing or doubled slashes are dropped: "/apps//x/" gives ["apps",
// "x"].
std::vector<std::string> segmentsOf(std::string_view path) {
  std::vector<std::string> out;
  for (std::string& s : split(path, '/')) {
    if (!s.empty()) {
      out.push_back(std::move(s));
    }
  }
  return out;
}

// Only one final s is removed. A name without one just has its dashes changed, so "billing" stays
// "billing".
std::string singular(std::string_view name) {
  std::string s(name);
  if (s.ends_with("s")) {
    s.pop_back();
  }
  for (char& c : s) {
    if (c == '-') {
      c = '_';
    }
  }
  return s;
}

bool Exchange::internalError(const Error& e) {
  sendError(res, 500, e.text(), "internal");
  return false;
}

std::optional<Json> Exchange::bodyObject() {
  // A body of nothing but whitespace counts as empty. A body that parses but is an array or a
  // scalar is refused like malformed text.
  if (trimSpace(req.body).empty()) {
    return Json::object();
  }
  auto v = parseJson(req.body);
  if (!v) {
    sendError(res, 400, "malformed JSON body", "bad_request");
    return std::nullopt;
  }
  if (!v->is_object()) {
    sendError(res, 400, "the request body must be a JSON object", "bad_request");
    return std::nullopt;
  }
  return v;
}

std::optional<Exchange::NameAndSlug> Exchange::requiredName(const Json& body,
                                                            const char* fallback) {
  // A missing name, a name that is not a string and an all-space name all count as absent.
  std::string name = body.contains("name") && body["name"].is_string()
                         ? trimSpace(body["name"].get<std::string>())
                         : "";
  if (name.empty()) {
    sendError(res, 400, "name is required", "invalid_field");
    return std::nullopt;
  }
  std::string slug = slugify(name);
  return NameAndSlug{name, slug.empty() ? std::string(fallback) : slug};
}

std::string Exchange::projectOf(const Json& body) {
  // An empty project_id falls through to the header, and an empty header falls through to
  // kProjectId.
  if (body.contains("project_id") && body["project_id"].is_string() &&
      !body["project_id"].get<std::string>().empty()) {
    return body["project_id"].get<std::string>();
  }
  std::string header = req.get_header_value("X-Project-ID");
  return header.empty() ? kProjectId : header;
}

std::string Exchange::formValue(const std::string& key) {
  std::string raw;
  // A POST reads its form from the body even when its target has a query. The first matching key
  // wins, and a missing key gives the empty string.
  if (req.method == "POST") {
    raw = req.body;
  } else if (size_t q = req.target.find('?'); q != std::string::npos) {
    raw = req.target.substr(q + 1);
  }
  for (auto& [k, v] : parseQuery(raw)) {
    if (k == key) {
      return v;
    }
  }
  return "";
}

void Exchange::notAllowed() {
  sendError(res, 405, req.method + " is not supported on " + req.path, "method_not_allowed");
}

void Exchange::noRoute() {
  sendError(res, 404, "no route for " + req.method + " " + req.path, "not_found");
}

}  // namespace vorlik::devplane
