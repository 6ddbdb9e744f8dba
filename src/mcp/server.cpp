/*
 * Runs the MCP server's JSON-RPC side: each input line is parsed into messages or a batch,
 * protocol methods such as initialize, ping, tools/list and logging/setLevel are answered on the
 * reading thread, and tools/call plus resource list, read and subscribe requests are queued for a
 * pool of worker threads. The shared state is guarded by mu_: the negotiated version, log level,
 * queue, busy count, roots question counter and inFlight_, the running or queued calls keyed by
 * their encoded request id. Subscriptions have their own subsMu_. Every outgoing line goes through
 * sendJson, and progress and resource-updated notifications are rate-paced by pacer_ channels. The
 * version set by initialize decides whether later lines may carry batches.
 */
#include "mcp/server.h"

#include <algorithm>
#include <utility>

#include "mcp/arg_schema.h"
#include "mcp/result_filter.h"

namespace vorlik {

// The tools/list entry for one tool; the title appears both at top level and in annotations, and
// outputSchema is left out entirely when the tool has none (null).
Json toolListing(const ToolDef& tool) {
  Json t{{"name", tool.name},
         {"title", tool.title},
         {"description", tool.description},
         {"inputSchema", tool.inputSchema},
         {"annotations",
          {{"title", tool.title},
           {"readOnlyHint", tool.readOnly},
           {"destructiveHint", tool.destructive},
           {"idempotentHint", tool.idempotent},
           {"openWorldHint", tool.openWorld}}}};
  if (!tool.outputSchema.is_null()) {
    t["outputSchema"] = tool.outputSchema;
  }
  return t;
}

// The same object goes out twice: as structuredContent and, encoded, as the single text block. For
// example toolResult(3) yields structuredContent {"value":3} and the text {"value":3}.
Json toolResult(Json value) {
  if (!value.is_object()) {
    // Structured content is always an object; other answers travel wrapped.
    value = Json{{"value", std::move(value)}};
  }
  Json text{{"type", "text"}, {"text", encodeJson(value)}};
  return Json{{"content", Json::array({std::move(text)})},
              {"structuredContent", std::move(value)},
              {"isError", false}};
}

Json toolError(Json value) {
  // A failure travels as text only. A tool's outputSchema describes its results, and a client
  // checks any structuredContent against it, isError or not (the official TypeScript client
  // throws -32602 on a mismatch, so the model never sees the error). The protocol lets an error
  // result go without structured content ("if an output schema is provided, servers MUST provide
  // structured results that conform to it"; tool errors are reported in the result with isError
  // so the model can act on them), and keeping the failure out of every schema keeps each
  // success shape exact. The text is the failure document itself, one JSON object.
  if (!value.is_object()) {
    // A bare value such as "boom" becomes {"error":"boom"}, so the text is always one JSON object.
    value = Json{{"error", std::move(value)}};
  }
  Json text{{"type", "text"}, {"text", encodeJson(value)}};
  return Json{{"content", Json::array({std::move(text)})}, {"isError", true}};
}

namespace {

// Ordered from least to most severe; a level's index is its rank, so "debug" is 0 and "emergency"
// is 7.
constexpr std::string_view kLogLevels[] = {"debug", "info",     "notice", "warning",
                                           "error", "critical", "alert",  "emergency"};

// Linear search by exact name; "warning" gives 3, and any unlisted or differently cased name gives
// -1, which callers treat as unknown.
int levelRank(std::string_view level) {
  for (size_t i = 0; i < std::size(kLogLevels); ++i) {
    if (kLogLevels[i] == level) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The interval pacer_ is constructed with; it paces both progress and resource-updated
// notifications.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

}  // namespace

// The failure document carries error, exit_code and next, and goes through toolError, so it is
// text only with isError true.
Json toolFailure(std::string_view error, int exitCode, std::string_view next) {
  return toolError(
      Json{{"error", std::string(error)}, {"exit_code", exitCode}, {"next", std::string(next)}});
}

// Bad arguments always report exit code 1 and an empty next.
Json toolArgumentError(std::string_view error) {
  return toolFailure(error, 1, "");
}

// Echoes the client's version when it is one of kProtocolVersions; anything else, including an
// empty string from an initialize without protocolVersion, gets the first listed version.
std::string negotiateVersion(std::string_view requested) {
  for (std::string_view v : kProtocolVersions) {
    if (v == requested) {
      return std::string(v);
    }
  }
  return std::string(kProtocolVersions[0]);
}

// No worker is started here; enqueue adds workers as the queue grows.
McpServer::McpServer(Options options) : opts_(std::move(options)), pacer_(kProgressInterval) {}

// Queued calls are dropped unrun and each in-flight call is cancelled under mu_; workers wake
// after the lock is released and return at their next wait, while a call already running finishes
// first, and its answer is suppressed because stopping_ is set.
McpServer::~McpServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
    for (auto& [key, call] : inFlight_) {
      call->cancel.cancel();
    }
  }
  wake_.notify_all();
  for (std::thread& t : workers_) {
    t.join();
  }
}

// Encoding happens outside the lock; sendMu_ only keeps whole lines from the reader, workers and
// pacer from interleaving on opts_.send.
void McpServer::sendJson(const Json& message) {
  std::string line = encodeJson(message);
  std::lock_guard lock(sendMu_);
  opts_.send(line);
}

const ToolDef* McpServer::findTool(std::string_view name) const {
  for (const ToolDef& t : opts_.tools) {
    if (t.name == name) {
      return &t;
    }
  }
  return nullptr;
}

// The id is null because a line that long is never parsed, so its request id is unknown.
void McpServer::handleTooLong() {
  sendJson(errorResponse(nullptr, kParseError, "Parse error: line longer than 16 MB"));
}

void McpServer::handleLine(std::string_view line) {
  bool batchesAllowed;
  {
    std::lock_guard lock(mu_);
    // parseLine is told to accept a JSON-RPC batch array only when the negotiated version is
    // exactly 2025-03-26.
    batchesAllowed = negotiated_ == "2025-03-26";
  }
  ParsedLine parsed = parseLine(line, batchesAllowed);
  // A batch's calls run on the workers like any other; the batch is answered as one array once
  // the last of them is done, and the reading thread never waits for one.
  std::shared_ptr<BatchAnswers> batch = parsed.batch ? std::make_shared<BatchAnswers>() : nullptr;
  // Replies to this server's own roots/list questions go to takeReply; parse errors are answered
  // with their prepared error; answer returns nothing for notifications and for requests it
  // queued.
  for (LineEntry& e : parsed.entries) {
    if (e.reply) {
      takeReply(*e.reply);
      continue;
    }
    std::optional<Json> a = e.error ? std::move(e.error) : answer(*e.message, batch);
    if (!a) {
      continue;
    }
    if (batch) {
      std::lock_guard lock(batch->mu);
      batch->answers.push_back(std::move(*a));
    } else {
      sendJson(*a);
    }
  }
  // Sealing tells the workers the reader has added every entry. Whoever sees running at zero with
  // the batch sealed sends it: for a batch of ping and one tools/call, the ping answer is stored,
  // running is 1, and the worker that finishes the call sends both answers.
  if (batch) {
    {
      std::lock_guard lock(batch->mu);
      batch->sealed = true;
      // A call still running sends the batch when it ends.
      if (batch->running > 0) {
        return;
      }
    }
    // A batch of only notifications or cancelled calls gets no answer at all.
    if (!batch->answers.empty()) {
      sendJson(batch->answers);
    }
  }
}

// Called by a worker once per queued call of a batch, with or without a reply. Decrementing and
// testing under batch.mu means exactly one of this method and handleLine sends the array: a call
// that ends before sealing returns here and leaves the sending to handleLine.
void McpServer::batchCallDone(BatchAnswers& batch, std::optional<Json> reply) {
  {
    std::lock_guard lock(batch.mu);
    if (reply) {
      batch.answers.push_back(std::move(*reply));
    }
    if (--batch.running > 0 || !batch.sealed) {
      return;
    }
  }
  if (!batch.answers.empty()) {
    sendJson(batch.answers);
  }
}

// Records the negotiated version and whether the client declared a roots capability; askRoots asks
// for roots only when it did.
Json McpServer::initialize(const RpcMessage& m) {
  std::string requested;
  if (m.params.is_object()) {
    if (auto v = m.params.find("protocolVersion"); v != m.params.end() && v->is_string()) {
      requested = v->get<std::string>();
    }
  }
  std::string version = negotiateVersion(requested);
  {
    std::lock_guard lock(mu_);
    negotiated_ = version;
    auto caps = m.params.is_object() ? m.params.find("capabilities") : m.params.end();
    clientRoots_ = m.params.is_object() && caps != m.params.end() && caps->is_object() &&
                   caps->contains("roots");
  }
  // The tool list is fixed for the server's life, so listChanged is false; resources are
  // advertised only when opts_.resources.read is set, with subscribe true only when follow is also
  // set.
  Json caps{{"tools", {{"listChanged", false}}}, {"logging", Json::object()}};
  if (opts_.resources.read) {
    caps["resources"] = {{"subscribe", static_cast<bool>(opts_.resources.follow)},
                         {"listChanged", false}};
  }
  Json result{{"protocolVersion", version},
              {"capabilities", std::move(caps)},
              {"serverInfo", {{"name", opts_.name}, {"version", opts_.version}}}};
  if (!opts_.instructions.empty()) {
    result["instructions"] = opts_.instructions;
  }
  return result;
}

// Returns the response to send now, or nothing for notifications and for calls and jobs that were
// queued, whose answers the worker sends later.
std::optional<Json> McpServer::answer(const RpcMessage& m,
                                      const std::shared_ptr<BatchAnswers>& batch) {
  if (m.isNotification) {
    if (m.method == "notifications/cancelled") {
      cancelCall(m.params);
    } else if (m.method == "notifications/initialized" ||
               m.method == "notifications/roots/list_changed") {
      // Roots are asked again both after the handshake and whenever the client says its roots
      // changed.
      askRoots();
    }
    // notifications/initialized and anything unknown need nothing.
    return std::nullopt;
  }
  if (m.method == "initialize") {
    return resultResponse(m.id, initialize(m));
  }
  if (m.method == "ping") {
    return resultResponse(m.id, Json::object());
  }
  if (m.method == "tools/list") {
    Json tools = Json::array();
    for (const ToolDef& t : opts_.tools) {
      tools.push_back(toolListing(t));
    }
    return resultResponse(m.id, Json{{"tools", std::move(tools)}});
  }
  // Only a level named in kLogLevels is stored; sendLog reads it under the same mutex.
  if (m.method == "logging/setLevel") {
    const Json* level =
        m.params.is_object() && m.params.contains("level") ? &m.params["level"] : nullptr;
    if (level == nullptr || !level->is_string() || levelRank(level->get<std::string>()) < 0) {
      return errorResponse(m.id, kInvalidParams, "Invalid params: unknown log level");
    }
    std::lock_guard lock(mu_);
    logLevel_ = level->get<std::string>();
    return resultResponse(m.id, Json::object());
  }
  if (m.method == "tools/call") {
    return startCall(m, batch);
  }
  // Without opts_.resources.read every resources/ method falls through to method not found.
  if (m.method.starts_with("resources/") && opts_.resources.read) {
    return resourceRequest(m, batch);
  }
  return errorResponse(m.id, kMethodNotFound, "Method not found: " + m.method);
}

// Validates the name and arguments synchronously; absent or null arguments leave the call's
// arguments at their default.
std::optional<Json> McpServer::startCall(const RpcMessage& m,
                                         const std::shared_ptr<BatchAnswers>& batch) {
  if (!m.params.is_object() || !m.params.contains("name") || !m.params["name"].is_string()) {
    return errorResponse(m.id, kInvalidParams, "Invalid params: the tool name is missing");
  }
  std::string name = m.params["name"].get<std::string>();
  const ToolDef* tool = findTool(name);
  if (tool == nullptr) {
    return errorResponse(m.id, kInvalidParams, "Unknown tool: " + name);
  }
  auto call = newCall();
  if (auto a = m.params.find("arguments"); a != m.params.end() && !a->is_null()) {
    if (!a->is_object()) {
      return errorResponse(m.id, kInvalidParams, "Invalid params: arguments must be an object");
    }
    call->arguments = *a;
  }
  Json token;
  // Progress is wired only for a string or integer progressToken; any other token means the call
  // reports nothing.
  if (auto meta = m.params.find("_meta"); meta != m.params.end() && meta->is_object()) {
    if (auto t = meta->find("progressToken");
        t != meta->end() && (t->is_string() || t->is_number_integer())) {
      token = *t;
    }
  }
  std::shared_ptr<ProgressPacer::Channel> channel;
  if (!token.is_null()) {
    channel = pacer_.open(
        [this](const Json& params) { sendJson(notification("notifications/progress", params)); });
    // total is sent only when positive and message only when non-empty; every report goes through
    // the pacer channel rather than straight to sendJson.
    call->progress = [this, token, channel, cancel = call->cancel](double progress, double total,
                                                                   const std::string& message) {
      // A cancelled call is over for the client: no progress of it goes out any more.
      if (cancel.cancelled()) {
        return;
      }
      Json params{{"progressToken", token}, {"progress", progress}};
      if (total > 0) {
        params["total"] = total;
      }
      if (!message.empty()) {
        params["message"] = message;
      }
      pacer_.report(channel, progress, total, std::move(params));
    };
  }
  // The key is the encoded id, so the ids 1 and "1" are distinct keys.
  Pending p{.message = m,
            .tool = tool,
            .job = nullptr,
            .call = call,
            .progress = std::move(channel),
            .key = encodeJson(m.id),
            .batch = batch};
  return enqueue(std::move(p));
}

// Rejecting a duplicate id also closes the progress channel startCall opened for it. A worker is
// added when fewer are idle than calls are waiting and the pool is below maxWorkers: with 2
// workers, both busy, and 1 queued, spare is 0, so a third starts if maxWorkers is at least 3.
std::optional<Json> McpServer::enqueue(Pending p) {
  std::lock_guard lock(mu_);
  // An id still in use would leave the first call uncancellable and give two answers one id.
  if (inFlight_.contains(p.key)) {
    if (p.progress) {
      pacer_.close(p.progress);
    }
    return errorResponse(p.message.id, kInvalidRequest, "Invalid Request: id already in use");
  }
  inFlight_[p.key] = p.call;
  if (p.batch) {
    std::lock_guard batchLock(p.batch->mu);
    ++p.batch->running;
  }
  queue_.push_back(std::move(p));
  int spare = static_cast<int>(workers_.size()) - busy_;
  if (spare < static_cast<int>(queue_.size()) &&
      static_cast<int>(workers_.size()) < opts_.maxWorkers) {
    workers_.emplace_back([this] { worker(); });
  }
  wake_.notify_one();
  return std::nullopt;
}

// Each call's log lines and resource-change signals are routed to sendLog and resourceChanged.
std::shared_ptr<ToolCall> McpServer::newCall() {
  auto call = std::make_shared<ToolCall>();
  call->log = [this](std::string_view logger, std::string_view line) { sendLog(logger, line); };
  call->changed = [this](const std::string& key) { resourceChanged(key); };
  return call;
}

namespace {

// The answer to request `id` with `r`, outside text in it cleaned and secrets masked.
Json rpcAnswer(const Json& id, const RpcResult& r) {
  if (r) {
    return resultResponse(id, filteredValue(*r, true));
  }
  // The error message and, when present, its data are filtered the same way as a success value.
  Json answer =
      errorResponse(id, r.error().code, filteredValue(r.error().message, true).get<std::string>());
  if (!r.error().data.is_null()) {
    answer["error"]["data"] = filteredValue(r.error().data, true);
  }
  return answer;
}

// The "uri" of a resource request's params; empty when there is none.
std::string requestedUri(const RpcMessage& m) {
  if (m.params.is_object()) {
    if (auto u = m.params.find("uri"); u != m.params.end() && u->is_string()) {
      return u->get<std::string>();
    }
  }
  return "";
}

}  // namespace

// Template listing and unsubscribe are answered inline; list, read and subscribe run as jobs on
// the workers, since they call into resource code. resources/list without a list handler ends up
// as method not found.
std::optional<Json> McpServer::resourceRequest(const RpcMessage& m,
                                               const std::shared_ptr<BatchAnswers>& batch) {
  const McpResources& res = opts_.resources;
  if (m.method == "resources/templates/list") {
    return resultResponse(m.id, Json{{"resourceTemplates", res.templates}});
  }
  if (m.method == "resources/list" && res.list) {
    return startJob(m, batch, [&res](const RpcMessage& msg, ToolCall& c) {
      return rpcAnswer(msg.id, res.list(c));
    });
  }
  bool known =
      m.method == "resources/read" ||
      (res.follow && (m.method == "resources/subscribe" || m.method == "resources/unsubscribe"));
  if (!known) {
    return errorResponse(m.id, kMethodNotFound, "Method not found: " + m.method);
  }
  std::string uri = requestedUri(m);
  if (uri.empty()) {
    return errorResponse(m.id, kInvalidParams, "Invalid params: the uri is missing");
  }
  if (m.method == "resources/read") {
    return startJob(m, batch, [&res, uri](const RpcMessage& msg, ToolCall& c) {
      return rpcAnswer(msg.id, res.read(uri, c));
    });
  }
  if (m.method == "resources/unsubscribe") {
    unsubscribe(uri);
    return resultResponse(m.id, Json::object());
  }
  // follow returns the key that resourceChanged later matches; a non-string key is compared as its
  // encoded JSON text.
  return startJob(m, batch, [this, &res, uri](const RpcMessage& msg, ToolCall& c) {
    RpcResult key = res.follow(uri, c);
    if (!key) {
      return rpcAnswer(msg.id, key);
    }
    subscribe(uri, key->is_string() ? key->get<std::string>() : encodeJson(*key));
    return resultResponse(msg.id, Json::object());
  });
}

// Jobs share the tools' queue, worker pool and id space, so a job and a tool call cannot hold the
// same id at once; they get no progress channel.
std::optional<Json> McpServer::startJob(const RpcMessage& m,
                                        const std::shared_ptr<BatchAnswers>& batch,
                                        std::function<Json(const RpcMessage&, ToolCall&)> job) {
  Pending p{.message = m,
            .tool = nullptr,
            .job = std::move(job),
            .call = newCall(),
            .progress = nullptr,
            .key = encodeJson(m.id),
            .batch = batch};
  return enqueue(std::move(p));
}

// A URI already subscribed keeps its first key and channel; the repeat is still answered with
// success.
void McpServer::subscribe(const std::string& uri, const std::string& key) {
  std::lock_guard lock(subsMu_);
  for (const Subscription& s : subs_) {
    if (s.uri == uri) {
      return;
    }
  }
  auto channel = pacer_.open([this](const Json& params) {
    sendJson(notification("notifications/resources/updated", params));
  });
  subs_.push_back(Subscription{.uri = uri, .key = key, .channel = std::move(channel)});
}

// Closing the channel drops any paced update still held for it; an unknown URI changes nothing.
void McpServer::unsubscribe(const std::string& uri) {
  std::lock_guard lock(subsMu_);
  std::erase_if(subs_, [&](const Subscription& s) {
    if (s.uri != uri) {
      return false;
    }
    pacer_.close(s.channel);
    return true;
  });
}

// The per-subscription change count is reported as the progress value, so each change raises it.
// Every subscription whose key matches is notified.
void McpServer::resourceChanged(const std::string& key) {
  std::lock_guard lock(subsMu_);
  for (Subscription& s : subs_) {
    if (s.key == key) {
      s.changes += 1;
      pacer_.report(s.channel, s.changes, 0, Json{{"uri", s.uri}});
    }
  }
}

// A set refusal answers every call without running it: resource jobs as a JSON-RPC internal error,
// tools as a tool failure with refusalCode. Tool arguments are checked against the input schema
// before run, and an exception from run becomes a failure with exit code 1.
Json McpServer::runCall(Pending& p) {
  if (!opts_.refusal.empty()) {
    return p.job ? errorResponse(p.message.id, kInternalError, opts_.refusal)
                 : resultResponse(p.message.id, toolFailure(opts_.refusal, opts_.refusalCode, ""));
  }
  if (p.job) {
    return p.job(p.message, *p.call);
  }
  if (auto bad = checkArguments(p.tool->inputSchema, p.call->arguments)) {
    return resultResponse(p.message.id, toolArgumentError(*bad));
  }
  Json result;
  try {
    result = p.tool->run(*p.call);
  } catch (const std::exception& e) {
    result = toolFailure(e.what(), 1, "");
  }
  // No progress after the answer: a report still kept is dropped.
  if (p.progress) {
    pacer_.close(p.progress);
  }
  // Secrets are shown only to a call that may change things and asked to see them.
  auto asked = p.call->arguments.find("reveal");
  // reveal must be exactly true, and a read-only tool never reveals whatever it is passed.
  bool reveal = !p.tool->readOnly && asked != p.call->arguments.end() && *asked == Json(true);
  return resultResponse(p.message.id, filteredResult(result, !reveal));
}

// Each worker takes one call at a time under mu_ and runs it unlocked; a call cancelled while
// still queued is never run.
void McpServer::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) {
      return;
    }
    Pending p = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    std::optional<Json> reply;
    if (!p.call->cancel.cancelled()) {
      reply = runCall(p);
    }
    lock.lock();
    // Erasing the key frees the id for reuse and makes a later cancel for it a no-op.
    inFlight_.erase(p.key);
    // A cancelled call is answered with nothing at all.
    if (p.batch) {
      // batchCallDone is called even without a reply, so the batch's running count still drops and
      // the batch can go out.
      bool answered = reply && !p.call->cancel.cancelled() && !stopping_;
      lock.unlock();
      batchCallDone(*p.batch, answered ? std::move(reply) : std::nullopt);
      lock.lock();
    } else if (reply && !p.call->cancel.cancelled() && !stopping_) {
      lock.unlock();
      sendJson(*reply);
      lock.lock();
    }
    // Still busy while the answer goes out, so drain() waits for it.
    --busy_;
    if (queue_.empty() && busy_ == 0) {
      idle_.notify_all();
    }
  }
}

// Blocks until the queue is empty and no worker is running or sending an answer.
void McpServer::drain() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
}

// The requestId is encoded the same way as the inFlight_ keys; an id not found (finished or never
// sent) is ignored.
void McpServer::cancelCall(const Json& params) {
  if (!params.is_object() || !params.contains("requestId")) {
    return;
  }
  std::lock_guard lock(mu_);
  if (auto it = inFlight_.find(encodeJson(params["requestId"])); it != inFlight_.end()) {
    it->second->cancel.cancel();
  }
}

// Each question gets a new id (roots-1, roots-2, and so on), so takeReply can tell the latest
// answer from stale ones.
void McpServer::askRoots() {
  int id;
  {
    std::lock_guard lock(mu_);
    if (!clientRoots_ || !opts_.onRoots) {
      return;
    }
    id = ++rootsAsked_;
  }
  sendJson(
      Json{{"jsonrpc", "2.0"}, {"id", "roots-" + std::to_string(id)}, {"method", "roots/list"}});
}

void McpServer::takeReply(const Json& reply) {
  {
    std::lock_guard lock(mu_);
    // Only the answer to the latest question counts; an error leaves the roots as they were.
    if (!reply.contains("id") || reply["id"] != "roots-" + std::to_string(rootsAsked_)) {
      return;
    }
  }
  // A reply without a roots array is ignored; entries lacking a string uri are skipped, so onRoots
  // may receive an empty list.
  auto result = reply.find("result");
  if (result == reply.end() || !result->is_object() || !result->contains("roots") ||
      !(*result)["roots"].is_array()) {
    return;
  }
  std::vector<std::string> uris;
  for (const Json& r : (*result)["roots"]) {
    if (r.is_object() && r.contains("uri") && r["uri"].is_string()) {
      uris.push_back(r["uri"].get<std::string>());
    }
  }
  opts_.onRoots(uris);
}

// An unknown set level lets nothing through; with "warning" (3) set, "info" (1) is held back,
// since rank 1 is below floor 3.
bool logLevelLets(std::string_view setLevel, std::string_view level) {
  int floor = levelRank(setLevel);
  int rank = levelRank(level);
  return floor >= 0 && rank >= floor;
}

// Every log line goes out at info, so lines are sent only while the set level is debug or info.
void McpServer::sendLog(std::string_view logger, std::string_view line) {
  {
    std::lock_guard lock(mu_);
    if (!logLevelLets(logLevel_, "info")) {
      return;
    }
  }
  sendJson(notification(
      "notifications/message",
      Json{{"level", "info"}, {"logger", std::string(logger)}, {"data", std::string(line)}}));
}

}  // namespace vorlik
