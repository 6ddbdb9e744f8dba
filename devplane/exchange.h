#pragma once

#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devplane/plane.h"
#include "util/errors.h"
#include "util/json.h"

namespace vorlik::devplane {

// `body` as the JSON answer with `status`.
void sendJson(httplib::Response& res, int status, const OrderedJson& body);
// The API's error answer: {"error": message, "code": code}.
void sendError(httplib::Response& res, int status, const std::string& message,
               const std::string& code);
// `html` as the page answered with `status`.
void sendHtml(httplib::Response& res, int status, const std::string& html);

// A JSON number that is a whole number, as an integer.
std::optional<int64_t> asInt(const Json& v);
// Stored JSON text as a value; an empty object when it does not parse.
Json parseStored(const std::string& text);
// `v` with its keys in the order its text gives them.
OrderedJson toOrdered(const Json& v);
// The non-empty segments of a path.
std::vector<std::string> segmentsOf(std::string_view path);
// A collection's name as one item's: "ssh-keys" gives "ssh_key".
std::string singular(std::string_view name);

// One request being answered, with the helpers every route uses.
struct Exchange {
  Plane& plane;
  const httplib::Request& req;
  httplib::Response& res;

  // The state database.
  Store& store() { return plane.store; }
  Database& db() { return plane.store.db(); }

  // Answers 500 with the error's text; always false, so a handler can `return` it.
  bool internalError(const Error& e);
  // True when `r` holds a value; otherwise answers 500.
  template <typename T>
  bool ok(const Result<T>& r) {
    if (!r) {
      return internalError(r.error());
    }
    return true;
  }

  // The body as a JSON object (an empty body is an empty object); nullopt once 400 is sent.
  std::optional<Json> bodyObject();

  struct NameAndSlug {
    std::string name;
    std::string slug;
  };
  // The body's required "name", trimmed, and its slug (`fallback` when the name has no letter or
  // digit); nullopt once the 400 answer is sent.
  std::optional<NameAndSlug> requiredName(const Json& body, const char* fallback);
  // The project a new item belongs to: the body's, the request header's, or the default one.
  std::string projectOf(const Json& body);
  // A value of the page's form: the posted body for a POST, else the query, decoded as a form.
  std::string formValue(const std::string& key);

  // 405 for the request's method on its path.
  void notAllowed();
  // 404 for a path no route knows.
  void noRoute();
};

}  // namespace vorlik::devplane
