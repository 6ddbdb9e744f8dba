#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace vorlik {

// JSON-RPC 2.0 error codes the server answers with.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// Longest line taken in; a longer one is discarded whole and answered with a parse error.
inline constexpr size_t kMaxLineBytes = size_t{16} << 20;

// One request or notification taken from a line.
struct RpcMessage {
  // The request id (a string or an integer); null for a notification.
  Json id;
  bool isNotification = false;
  std::string method;
  // The params member; null when absent.
  Json params;
};

// One entry of a line: a message to act on, the error answer it earned, or the peer's answer to
// a request of ours (the whole object, with its id and result or error).
struct LineEntry {
  std::optional<RpcMessage> message;
  std::optional<Json> error;
  std::optional<Json> reply{};
};

// What a line holds. Answers to a batch go back together as one array.
struct ParsedLine {
  std::vector<LineEntry> entries;
  bool batch = false;
};

// Reads one line of input: a message object, or an array of them when `batchesAllowed`.
// Text that is not JSON (or nests too deep) is one parse error with id null; anything else that
// is not a request object is an invalid-request error. Answers from the peer (result or error
// members) are replies; blank lines give no entry.
ParsedLine parseLine(std::string_view line, bool batchesAllowed);

// {"jsonrpc":"2.0","id":…,"error":{"code":…,"message":…}}
Json errorResponse(const Json& id, int code, std::string_view message);
// {"jsonrpc":"2.0","id":…,"result":…}
Json resultResponse(const Json& id, Json result);
// {"jsonrpc":"2.0","method":…,"params":…}
Json notification(std::string_view method, Json params);

// Splits a byte stream into lines of at most kMaxLineBytes, without ever holding more than that.
class LineReader {
 public:
  // Something complete in the stream: a line (without its line break) or a discarded long one.
  struct Item {
    std::string line;
    bool tooLong = false;
  };

  // Takes `bytes` in and appends every line it completes to `out`.
  void feed(std::string_view bytes, std::vector<Item>& out);
  // At the end of the stream: the last line when it had no line break.
  std::optional<Item> finish();

 private:
  std::string pending_;
  bool discarding_ = false;
};

}  // namespace vorlik
