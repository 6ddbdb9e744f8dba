/*
 * Turns input into JSON-RPC 2.0 entries and builds the answers sent back. LineReader::feed and
 * finish cut the raw byte stream into lines, holding at most kMaxLineBytes at a time. parseLine
 * then reads each line as one object or a batch array, and readEntry sorts each element into a
 * message to act on, an error answer or a peer's reply. errorResponse, resultResponse and
 * notification build the outgoing envelopes. The only state kept between calls is the LineReader's
 * partial line and its discard flag.
 */
#include "mcp/jsonrpc.h"

#include <utility>

namespace vorlik {
namespace {

bool validId(const Json& id) {
  return id.is_string() || id.is_number_integer();
}

// Reads one element of a line; nullopt for something to pass over silently.
std::optional<LineEntry> readEntry(const Json& v) {
  if (!v.is_object()) {
    return LineEntry{.message = std::nullopt,
                     .error = errorResponse(nullptr, kInvalidRequest, "Invalid Request")};
  }
  auto id = v.find("id");
  bool hasId = id != v.end();
  // An id that is present but neither a string nor an integer is answered with id null. An
  // explicit "id": null falls here too and is then rejected as an invalid request.
  Json answerId = hasId && validId(*id) ? *id : Json(nullptr);
  auto method = v.find("method");
  // This check comes before the version check, so an object with result or error and no method
  // counts as a peer reply even when it lacks "jsonrpc".
  if (method == v.end() && (v.contains("result") || v.contains("error"))) {
    // An answer to a request of ours.
    return LineEntry{.message = std::nullopt, .error = std::nullopt, .reply = v};
  }
  auto version = v.find("jsonrpc");
  if (version == v.end() || *version != "2.0" || method == v.end() || !method->is_string() ||
      (hasId && !validId(*id))) {
    return LineEntry{.message = std::nullopt,
                     .error = errorResponse(answerId, kInvalidRequest, "Invalid Request")};
  }
  auto params = v.find("params");
  if (params != v.end() && !params->is_object() && !params->is_array()) {
    return LineEntry{.message = std::nullopt,
                     .error = errorResponse(answerId, kInvalidRequest, "Invalid Request")};
  }
  // Only a missing id makes a notification; any id that reaches here is a string or an integer.
  RpcMessage m{.id = answerId,
               .isNotification = !hasId,
               .method = method->get<std::string>(),
               .params = params != v.end() ? *params : Json(nullptr)};
  return LineEntry{.message = std::move(m), .error = std::nullopt};
}

// An empty line, or one of only spaces, tabs and carriage returns, counts as blank and gives no
// entry.
bool blankLine(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

ParsedLine parseLine(std::string_view line, bool batchesAllowed) {
  ParsedLine out;
  if (blankLine(line)) {
    return out;
  }
  std::optional<Json> doc = parseJson(line);
  if (!doc) {
    out.entries.push_back(
        {.message = std::nullopt, .error = errorResponse(nullptr, kParseError, "Parse error")});
    return out;
  }
  if (!doc->is_array()) {
    if (auto e = readEntry(*doc)) {
      out.entries.push_back(std::move(*e));
    }
    return out;
  }
  // An empty array gets one invalid-request error, and batch stays false, so the answer is a
  // single object rather than an array.
  if (!batchesAllowed || doc->empty()) {
    out.entries.push_back({.message = std::nullopt,
                           .error = errorResponse(nullptr, kInvalidRequest, "Invalid Request")});
    return out;
  }
  out.batch = true;
  // Each element is read on its own: a bad element adds its error entry, and the other elements
  // still act.
  for (const Json& v : *doc) {
    if (auto e = readEntry(v)) {
      out.entries.push_back(std::move(*e));
    }
  }
  return out;
}

Json errorResponse(const Json& id, int code, std::string_view message) {
  return Json{{"jsonrpc", "2.0"},
              {"id", id},
              {"error", Json{{"code", code}, {"message", std::string(message)}}}};
}

Json resultResponse(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json notification(std::string_view method, Json params) {
  return Json{{"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", std::move(params)}};
}

void LineReader::feed(std::string_view bytes, std::vector<Item>& out) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view piece = bytes.substr(0, nl);
    if (!discarding_) {
      // Once the line would pass the limit, what is held is dropped and its memory freed, and the
      // rest of the line is skipped until its newline. For example, with 10 bytes of room left, a
      // 20-byte piece starts the discard.
      if (pending_.size() + piece.size() > kMaxLineBytes) {
        discarding_ = true;
        pending_.clear();
        pending_.shrink_to_fit();
      } else {
        pending_.append(piece);
      }
    }
    if (nl == std::string_view::npos) {
      return;
    }
    if (discarding_) {
      out.push_back({.line = {}, .tooLong = true});
    } else {
      // One trailing carriage return is removed, so CRLF input gives the same lines as LF input.
      if (!pending_.empty() && pending_.back() == '\r') {
        pending_.pop_back();
      }
      out.push_back({.line = std::move(pending_), .tooLong = false});
    }
    // The string is reset after the move, so the next line starts from a known empty buffer.
    pending_ = std::string();
    discarding_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

// A long line still being discarded when the stream ends is reported as tooLong even without its
// newline. A blank trailing fragment gives nothing.
std::optional<LineReader::Item> LineReader::finish() {
  if (discarding_) {
    discarding_ = false;
    return Item{.line = {}, .tooLong = true};
  }
  if (blankLine(pending_)) {
    pending_.clear();
    return std::nullopt;
  }
  Item last{.line = std::move(pending_), .tooLong = false};
  pending_.clear();
  return last;
}

}  // namespace vorlik
