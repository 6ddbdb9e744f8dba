#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mcp/jsonrpc.h"
#include "mcp/progress_pacer.h"
#include "util/cancel.h"
#include "util/json.h"

namespace vorlik {

// What a running tool receives and may send while it runs.
struct ToolCall {
  Json arguments = Json::object();
  // The call's own cancellation: notifications/cancelled or the end of input sets it.
  CancelToken cancel = CancelToken::create();
  // Reports progress when the caller asked for it; values that do not increase are left out, and
  // at most ten a second go out (a report that comes too soon waits for its turn, unless a newer
  // one replaces it).
  std::function<void(double progress, double total, const std::string& message)> progress =
      [](double, double, const std::string&) {};
  // Sends one log line when the client's level lets "info" through; `logger` names the source.
  std::function<void(std::string_view logger, std::string_view line)> log = [](std::string_view,
                                                                               std::string_view) {};
  // Tells the subscribers of the resource that `key` stands for (as McpResources::follow gives
  // it) that it changed; at most ten notifications a second go out for one subscription.
  std::function<void(const std::string& key)> changed = [](const std::string&) {};
};

// A JSON-RPC error a request is answered with.
struct RpcFailure {
  int code = 0;
  std::string message;
  // Null when the error has none.
  Json data{};
};
// The result of a request, or the error it is answered with.
using RpcResult = std::expected<Json, RpcFailure>;

// "Resource not found", the code resources/read answers a URI it does not serve with.
inline constexpr int kResourceNotFound = -32002;

// What a server offers as resources. Listing, reading and subscribing reach the control plane,
// so they run on the workers like tool calls (and are cancelled like them).
struct McpResources {
  // The resources/templates/list entries.
  Json templates = Json::array();
  // The resources/list result: the resources there are now.
  std::function<RpcResult(ToolCall&)> list{};
  // The resources/read result of `uri`.
  std::function<RpcResult(const std::string& uri, ToolCall&)> read{};
  // What a subscription to `uri` follows: a key (a string) that a tool call's `changed` names
  // when the resource changes; a failure when `uri` cannot be subscribed to.
  std::function<RpcResult(const std::string& uri, ToolCall&)> follow{};
};

// One tool: what tools/list shows and what tools/call runs.
struct ToolDef {
  std::string name;
  std::string title;
  std::string description;
  // A JSON Schema object; the server checks arguments against it before `run` sees them.
  Json inputSchema;
  // Null when the result has no fixed shape.
  Json outputSchema;
  bool readOnly = false;
  bool destructive = false;
  bool idempotent = false;
  bool openWorld = true;
  // Computes the call's result (a CallToolResult object).
  std::function<Json(ToolCall&)> run;
};

// The tools/list entry of `tool`.
Json toolListing(const ToolDef& tool);
// A successful result: `value` as structured content and as one text block.
Json toolResult(Json value);
// A failed result: `value` (an object) as its one text block, isError set, and no structured
// content, which the tool's outputSchema would not describe.
Json toolError(Json value);
// A failed result, {error, exit_code, next}.
Json toolFailure(std::string_view error, int exitCode, std::string_view next);
// A result refusing bad arguments, naming the argument in `error`.
Json toolArgumentError(std::string_view error);

// Whether a message at `level` goes out to a client that set `setLevel` (empty: none set, and
// nothing goes out); unknown levels let nothing through.
bool logLevelLets(std::string_view setLevel, std::string_view level);

// The protocol versions answered by echoing them; the first is the one offered otherwise.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                         "2024-11-05"};
// The version a client asking for `requested` gets.
std::string negotiateVersion(std::string_view requested);

// The server side of one connection: reads lines, answers them, runs tool calls on up to
// `maxWorkers` threads (the rest wait in order) and sends whatever they produce.
class McpServer {
 public:
  struct Options {
    std::vector<ToolDef> tools{};
    std::string name = "vorlik";
    std::string version{};
    std::string instructions{};
    // Sends one message as one line; called from any thread, one call at a time.
    std::function<void(const std::string& line)> send{};
    int maxWorkers = 4;
    // When set, every tool call is answered with this failure and runs nothing (a build that
    // must not act, such as an out-of-date one), under the exit status `refusalCode`.
    std::string refusal{};
    int refusalCode = 6;
    // Takes the client's workspace roots (their URIs), asked for with roots/list once the client
    // that offers roots is initialised and again whenever it says they changed.
    std::function<void(const std::vector<std::string>& uris)> onRoots{};
    // Offered, and declared in the capabilities, when `read` is set. What they give passes the
    // same filter as tool results, secrets always masked.
    McpResources resources{};
  };

  explicit McpServer(Options options);
  // Abandons the calls still queued and waits for the running ones.
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // Acts on one line of input.
  void handleLine(std::string_view line);
  // Answers a line that was too long to take in.
  void handleTooLong();
  // Waits until no call is queued or running.
  void drain();

 private:
  // The answers of one batch line, sent together once its last call has finished.
  struct BatchAnswers {
    std::mutex mu;
    Json answers = Json::array();
    int running = 0;
    bool sealed = false;
  };

  struct Pending {
    RpcMessage message;
    // A tool call runs `tool`; any other request its `job`, which gives the whole answer.
    const ToolDef* tool = nullptr;
    std::function<Json(const RpcMessage&, ToolCall&)> job{};
    std::shared_ptr<ToolCall> call;
    // Where its progress goes, when the caller asked for it.
    std::shared_ptr<ProgressPacer::Channel> progress;
    std::string key;
    // The batch the call came in, whose answer carries its own.
    std::shared_ptr<BatchAnswers> batch{};
  };

  std::optional<Json> answer(const RpcMessage& m, const std::shared_ptr<BatchAnswers>& batch);
  Json initialize(const RpcMessage& m);
  std::optional<Json> startCall(const RpcMessage& m, const std::shared_ptr<BatchAnswers>& batch);
  // The resources/… methods, the ones that reach the control plane queued as jobs.
  std::optional<Json> resourceRequest(const RpcMessage& m,
                                      const std::shared_ptr<BatchAnswers>& batch);
  // Queues `job` to answer `m` on a worker.
  std::optional<Json> startJob(const RpcMessage& m, const std::shared_ptr<BatchAnswers>& batch,
                               std::function<Json(const RpcMessage&, ToolCall&)> job);
  // The ToolCall of request `m`: its cancellation, and its hooks wired to this server.
  std::shared_ptr<ToolCall> newCall();
  // Subscribes the client to `uri`, followed as `key`; again for one URI keeps one subscription.
  void subscribe(const std::string& uri, const std::string& key);
  void unsubscribe(const std::string& uri);
  // Sends notifications/resources/updated to the subscriptions following `key`, paced.
  void resourceChanged(const std::string& key);
  // Queues a call for the workers, or answers why it cannot run.
  std::optional<Json> enqueue(Pending p);
  // Adds `reply` (when set) to `batch` after one of its calls; sends the batch when it is done.
  void batchCallDone(BatchAnswers& batch, std::optional<Json> reply);
  void cancelCall(const Json& params);
  void askRoots();
  void takeReply(const Json& reply);
  Json runCall(Pending& p);
  void worker();
  void sendJson(const Json& message);
  void sendLog(std::string_view logger, std::string_view line);
  const ToolDef* findTool(std::string_view name) const;

  Options opts_;
  std::mutex sendMu_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Pending> queue_;
  std::map<std::string, std::shared_ptr<ToolCall>> inFlight_;
  std::vector<std::thread> workers_;
  int busy_ = 0;
  bool stopping_ = false;
  std::string negotiated_;
  // Whether the client offers roots/list, and the id of our last such request.
  bool clientRoots_ = false;
  int rootsAsked_ = 0;
  // Lowest level sent as notifications/message; empty until the client sets one.
  std::string logLevel_;
  // The client's resource subscriptions: the URI it gave, the key it follows, and the channel
  // that paces its notifications.
  struct Subscription {
    std::string uri;
    std::string key;
    std::shared_ptr<ProgressPacer::Channel> channel;
    double changes = 0;
  };
  std::mutex subsMu_;
  std::vector<Subscription> subs_;
  // Last: its timer sends through the members above.
  ProgressPacer pacer_;
};

}  // namespace vorlik
