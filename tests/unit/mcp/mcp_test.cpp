/*
 * Tests a JSON-RPC 2.0 tool server piece by piece and then as a whole. parseLine and LineReader
 * turn raw input into messages, errors or replies. checkArguments matches tool arguments against a
 * schema, and negotiateVersion picks the protocol version. McpServer ties these together, and its
 * send callback is the only place output can be seen. Server tests feed lines through handleLine
 * and capture every sent message into a vector under a mutex. Where tool calls run on workers,
 * they call drain before checking answers. ServerFixture's "wait" tool blocks until released or
 * cancelled, so tests can watch concurrency, cancellation and progress while calls are still
 * running.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "mcp/arg_schema.h"
#include "mcp/jsonrpc.h"
#include "mcp/server.h"
#include "support/json_text.h"
#include "util/json.h"

namespace vorlik::test {
namespace {

// Each case is one input line and its single expected outcome. That outcome is a JSON-RPC error
// object, an accepted message with its method, a reply to a request the server sent, or nothing at
// all. Parse error (-32700) is for text that is not JSON. Invalid Request (-32600) is for JSON
// that is not a well-formed message.
TEST(McpFraming, EachLineGivesOneMessageOrOneError) {
  // At 1001 nested brackets the expected answer is Parse error, while 999 levels still parse and
  // fail only as Invalid Request (an array with batches off). So the parser's depth limit lies
  // between these two depths.
  std::string deep = std::string(1001, '[') + std::string(1001, ']');
  std::string deepOk = std::string(999, '[') + std::string(999, ']');
  // The error answers show how ids are handled. A string or number id from an invalid request is
  // echoed back, but an object id gets null, as unparsable input does. A wrong or missing jsonrpc
  // field, a non-string method, numeric params, or a message with neither method nor result are
  // all Invalid Request.
  struct Case {
    std::string line;
    std::string answer;  // the error answer, or "" when the line holds a message or nothing
    std::string method;  // the message taken, or ""
  } cases[] = {
      {"not json", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})",
       ""},
      {"{\"jsonrpc\":\"2.0\",",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})", ""},
      {deep, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})", ""},
      {deepOk, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})",
       ""},
      {"42", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})",
       ""},
      {R"("ping")",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})", ""},
      {R"({"jsonrpc":"2.0","id":7})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid Request"}})", ""},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"Invalid Request"}})", ""},
      {R"({"id":1,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request"}})", ""},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})", ""},
      {R"({"jsonrpc":"2.0","id":1,"method":7})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request"}})", ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":3})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request"}})", ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "", "ping"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "",
       "notifications/initialized"},
      // An answer to a request of ours is a reply; a blank line is nothing.
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", "", "(reply)"},
      {R"({"jsonrpc":"2.0","id":"roots-1","error":{"code":-1,"message":"no"}})", "", "(reply)"},
      {"   ", "", ""},
  };
  // Batches are off here (second argument false), so every case must come back as a non-batch
  // result holding at most one entry.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    // The trace shows only the first 60 characters, which keeps the 1001-bracket line readable in
    // failure output.
    ParsedLine p = parseLine(c.line, false);
    EXPECT_FALSE(p.batch);
    // A reply sets neither message nor error and keeps the whole parsed line in reply. The two
    // reply cases show that a result and an error with a known id both count, string ids included.
    if (c.method == "(reply)") {
      ASSERT_EQ(p.entries.size(), 1u);
      EXPECT_FALSE(p.entries[0].message || p.entries[0].error);
      EXPECT_EQ(p.entries[0].reply, j(c.line));
      continue;
    }
    // Both fields empty marks a skipped line, like the whitespace-only case: no entry at all, not
    // an empty error.
    if (c.answer.empty() && c.method.empty()) {
      EXPECT_TRUE(p.entries.empty());
      continue;
    }
    ASSERT_EQ(p.entries.size(), 1u);
    // An expected answer means the entry must hold an error equal to that JSON. Otherwise it must
    // hold a message whose method matches.
    if (!c.answer.empty()) {
      ASSERT_TRUE(p.entries[0].error.has_value());
      EXPECT_EQ(*p.entries[0].error, j(c.answer));
    } else {
      ASSERT_TRUE(p.entries[0].message.has_value());
      EXPECT_EQ(p.entries[0].message->method, c.method);
    }
  }
}

// A message without an id is a notification that needs no answer. A request keeps its id with its
// JSON type, here a string rather than a number.
TEST(McpFraming, NotificationsHaveNoIdAndRequestsKeepTheirs) {
  ParsedLine n =
      parseLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})", false);
  ASSERT_EQ(n.entries.size(), 1u);
  EXPECT_TRUE(n.entries[0].message->isNotification);
  ParsedLine r = parseLine(R"({"jsonrpc":"2.0","id":"abc","method":"tools/list"})", false);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_FALSE(r.entries[0].message->isNotification);
  EXPECT_EQ(r.entries[0].message->id, Json("abc"));
}

// The same two-element array gives different results depending on whether batches are allowed.
TEST(McpFraming, BatchesOnlyWhenAllowed) {
  std::string batch = R"([{"jsonrpc":"2.0","id":1,"method":"ping"},5])";
  // With batches off, the whole array is refused as one Invalid Request with id null, whatever its
  // elements hold.
  ParsedLine refused = parseLine(batch, false);
  ASSERT_EQ(refused.entries.size(), 1u);
  EXPECT_EQ(
      *refused.entries[0].error,
      j(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"));
  // With batches allowed, each element is judged on its own: the ping becomes a message, and the
  // bare 5 becomes an error entry in the same position.
  ParsedLine taken = parseLine(batch, true);
  EXPECT_TRUE(taken.batch);
  ASSERT_EQ(taken.entries.size(), 2u);
  EXPECT_EQ(taken.entries[0].message->method, "ping");
  EXPECT_TRUE(taken.entries[1].error.has_value());
  // An empty batch still yields one Invalid Request entry rather than none, so the caller always
  // has something to answer.
  ParsedLine empty = parseLine("[]", true);
  ASSERT_EQ(empty.entries.size(), 1u);
  EXPECT_EQ((*empty.entries[0].error)["error"]["code"], -32600);
}

TEST(McpFraming, LineReaderSplitsAndDiscardsOverlongLines) {
  LineReader r;
  std::vector<LineReader::Item> items;
  // Bytes accumulate across feeds until a newline arrives. The \r of a CRLF pair is dropped, and
  // "d" stays buffered because nothing ends it yet.
  r.feed("ab", items);
  r.feed("c\r\nd", items);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].line, "abc");
  // Seventeen 1 MiB chunks, after the buffered "d", push the pending line past kMaxLineBytes. That
  // limit must therefore be below this size.
  std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 17; ++i) {
    r.feed(chunk, items);
  }
  // The overlong line yields one item flagged tooLong with its text dropped. The line after it is
  // read normally, so the reader picks up again at the next newline.
  r.feed("\n{\"ok\":1}\n", items);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[1].tooLong);
  EXPECT_TRUE(items[1].line.empty());
  EXPECT_FALSE(items[2].tooLong);
  EXPECT_EQ(items[2].line, "{\"ok\":1}");
  r.feed("tail", items);
  // finish hands back the unterminated remainder once. The second call finds nothing left and
  // returns empty.
  auto last = r.finish();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->line, "tail");
  EXPECT_FALSE(r.finish().has_value());

  // Exactly the limit is still a line.
  LineReader edge;
  std::vector<LineReader::Item> got;
  // A line of exactly kMaxLineBytes bytes, not counting the newline, arrives whole and unflagged,
  // so the limit is inclusive.
  edge.feed(std::string(kMaxLineBytes, 'y') + "\n", got);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].tooLong);
  EXPECT_EQ(got[0].line.size(), kMaxLineBytes);
}

// checkArguments returns no value when the arguments fit the schema, or a message naming the
// failing argument. value_or("") lets both outcomes be compared against one string.
TEST(McpArguments, FaultsNameTheArgument) {
  Json schema = j(R"({"type":"object","additionalProperties":false,"required":["replicas"],
    "properties":{"replicas":{"type":"integer","minimum":0,"maximum":1000},
      "app":{"type":"string"},"confirm":{"type":"boolean"},
      "keys":{"type":"array","items":{"type":"string"}},
      "set":{"type":"object","additionalProperties":{"type":"string"}},
      "method":{"type":"string","enum":["GET","POST"]}}})");
  // The cases show these rules: 3.0 passes as an integer but 2.5 and "3" do not, and bounds are
  // inclusive (1000 and 0 pass). Nested faults name the path, as in keys[1] or set.A. An enum
  // fault lists the allowed values in schema order. A property missing from properties is unknown
  // because additionalProperties is false.
  struct Case {
    std::string args;
    std::string fault;  // "" when the arguments fit
  } cases[] = {
      {R"({"replicas":3})", ""},
      {R"({"replicas":3.0,"app":"web","keys":["A"],"set":{"A":"1"},"method":"GET"})", ""},
      {R"({})", R"(missing argument "replicas")"},
      {R"({"replicas":3,"colour":"red"})", R"(unknown argument "colour")"},
      {R"({"replicas":"3"})", R"(argument "replicas" must be an integer)"},
      {R"({"replicas":2.5})", R"(argument "replicas" must be an integer)"},
      {R"({"replicas":1001})", R"(argument "replicas" must be at most 1000)"},
      {R"({"replicas":-1})", R"(argument "replicas" must be at least 0)"},
      {R"({"replicas":1,"app":5})", R"(argument "app" must be a string)"},
      {R"({"replicas":1,"confirm":"yes"})", R"(argument "confirm" must be a boolean)"},
      {R"({"replicas":1,"keys":["A",2]})", R"(argument "keys[1]" must be a string)"},
      {R"({"replicas":1,"set":{"A":1}})", R"(argument "set.A" must be a string)"},
      {R"({"replicas":1,"method":"TRACE"})", R"(argument "method" must be one of "GET", "POST")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto fault = checkArguments(schema, j(c.args));
    EXPECT_EQ(fault.value_or(""), c.fault);
  }
}

// The allOf if/then rules narrow the allowed verbs for a given kind, on top of the verb's own
// enum.
TEST(McpArguments, RulesOfAnAllOfComeFirstAndSayWhenTheyApply) {
  Json schema = j(R"({"type":"object","additionalProperties":false,"required":["kind","verb"],
    "properties":{"kind":{"type":"string","enum":["apps","databases","plans"]},
      "verb":{"type":"string","enum":["create","delete","deploy","credentials"]}},
    "allOf":[
      {"if":{"properties":{"kind":{"enum":["apps"]}},"required":["kind"]},
       "then":{"properties":{"verb":{"enum":["create","delete","deploy"]}}}},
      {"if":{"properties":{"kind":{"enum":["databases"]}},"required":["kind"]},
       "then":{"properties":{"verb":{"enum":["create","credentials"]}}}}]})");
  // When a rule's condition holds, its narrower enum is checked first, and the fault adds 'when
  // "kind" is ...'. That is why apps/explode names the apps list rather than the full one. A kind
  // that no rule names, such as plans, falls back to the full verb enum. A bad or missing kind is
  // reported against kind itself.
  struct Case {
    std::string args;
    std::string fault;
  } cases[] = {
      {R"({"kind":"apps","verb":"deploy"})", ""},
      {R"({"kind":"databases","verb":"credentials"})", ""},
      {R"({"kind":"databases","verb":"deploy"})",
       R"(argument "verb" must be one of "create", "credentials" when "kind" is "databases")"},
      {R"({"kind":"apps","verb":"explode"})",
       R"(argument "verb" must be one of "create", "delete", "deploy" when "kind" is "apps")"},
      // No rule names the kind: the verbs of all kinds hold.
      {R"({"kind":"plans","verb":"explode"})",
       R"(argument "verb" must be one of "create", "delete", "deploy", "credentials")"},
      {R"({"kind":"nope","verb":"create"})",
       R"(argument "kind" must be one of "apps", "databases", "plans")"},
      {R"({"verb":"create"})", R"(missing argument "kind")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(checkArguments(schema, j(c.args)).value_or(""), c.fault);
  }
}

// A version the server knows is echoed back as asked. An unknown or empty version gets the newest
// one it supports, the first in this list.
TEST(McpVersions, KnownVersionsEchoedOthersGetTheNewest) {
  struct Case {
    std::string asked, answered;
  } cases[] = {{"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"},
               {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"},
               {"2024-10-07", "2025-11-25"}, {"", "2025-11-25"}};
  for (const Case& c : cases) {
    EXPECT_EQ(negotiateVersion(c.asked), c.answered) << c.asked;
  }
}

// A server over a few scripted tools; every message it sends is kept.
class ServerFixture : public ::testing::Test {
 protected:
  // SetUp builds a server over two tools: echo returns its arguments unchanged, and wait blocks
  // under test control.
  void SetUp() override {
    // echo requires a string "word" and accepts nothing else, which the argument-fault test relies
    // on.
    ToolDef echo{.name = "echo",
                 .title = "Echo",
                 .description = "Gives its arguments back.",
                 .inputSchema = j(R"({"type":"object","additionalProperties":false,
                     "properties":{"word":{"type":"string"}},"required":["word"]})"),
                 .outputSchema = Json(nullptr),
                 .readOnly = true,
                 .destructive = false,
                 .idempotent = true,
                 .openWorld = false,
                 .run = [](ToolCall& c) { return toolResult(c.arguments); }};
    ToolDef wait{.name = "wait",
                 .title = "Wait",
                 .description = "Waits until released or cancelled.",
                 .inputSchema = j(R"({"type":"object","additionalProperties":false})"),
                 .outputSchema = Json(nullptr),
                 .readOnly = false,
                 .destructive = false,
                 .idempotent = false,
                 .openWorld = true,
                 .run = [this](ToolCall& c) {
                   {
                     // Counting under mu and notifying lets waitRunning see the call start.
                     // maxRunning records the peak, which checks the worker cap.
                     std::unique_lock lock(mu);
                     ++running;
                     maxRunning = std::max(maxRunning, running);
                     cv.notify_all();
                   }
                   // Three progress reports and one log line go out before the call blocks. Tests
                   // with a progress token or an info log level therefore see them before the
                   // answer.
                   for (int step = 1; step <= 3; ++step) {
                     c.progress(step, 3, "step " + std::to_string(step));
                   }
                   c.log("build", "line one");
                   {
                     std::unique_lock lock(mu);
                     // The cancel sets a token that does not notify this condition: look
                     // again every few milliseconds.
                     while (!released && !c.cancel.cancelled()) {
                       cv.wait_for(lock, std::chrono::milliseconds(5));
                     }
                     // The count drops before returning, whether the call ended by release or by
                     // cancellation, so later waitRunning checks stay accurate.
                     --running;
                   }
                   return toolResult(Json{{"done", true}});
                 }};
    // maxWorkers 4 caps how many tool calls run at once. send takes mu and wakes waiters because
    // tool calls also produce messages, and take reads the same vector.
    server = std::make_unique<McpServer>(McpServer::Options{
        .tools = {echo, wait},
        .name = "vorlik",
        .version = "1.2.3",
        .instructions = "Try echo.",
        .send =
            [this](const std::string& line) {
              std::lock_guard lock(mu);
              sent.push_back(j(line));
              cv.notify_all();
            },
        .maxWorkers = 4,
    });
  }

  // Every message sent so far, and forgets them.
  std::vector<Json> take() {
    // std::exchange returns the collected messages and leaves sent empty in one locked step. Each
    // test step therefore sees only what arrived since the previous take.
    std::lock_guard lock(mu);
    return std::exchange(sent, {});
  }

  // Waits until `n` calls run; a server that never gets there fails the test instead of hanging.
  void waitRunning(int n) {
    std::unique_lock lock(mu);
    // The predicate is checked under mu, and running changes only under mu with a notify, so no
    // start is missed. The 30 second bound turns a stuck server into a failure.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return running == n; }))
        << running << " calls running, " << n << " awaited";
  }

  // Calls already waiting see released on their next 5 ms poll. Calls that start afterwards skip
  // the wait entirely because the loop checks released first.
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }

  // mu guards sent, running, maxRunning and released. cv is notified on every send, every call
  // start and every release.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> sent;
  int running = 0;
  int maxRunning = 0;
  bool released = false;
  // The server lives behind a pointer so SetUp can build it with lambdas that capture this
  // fixture.
  std::unique_ptr<McpServer> server;
};

TEST_F(ServerFixture, AnswersEveryMethodWithItsResultOrCode) {
  // All these methods are answered inside handleLine, so take sees the answer without drain.
  // Notifications, even unknown ones, get no answer. resources/list is not found because this
  // server has no resources. The batch is refused because the version negotiated in the first case
  // does not allow batches, unlike the version in the next test.
  struct Case {
    std::string line;
    std::string answer;  // "" for no answer at all
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"0"}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",
         "capabilities":{"tools":{"listChanged":false},"logging":{}},
         "serverInfo":{"name":"vorlik","version":"1.2.3"},"instructions":"Try echo."}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{"x":1}})", ""},
      {R"({"jsonrpc":"2.0","id":2,"method":"ping"})", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"server/discover"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found: server/discover"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found: resources/list"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Unknown tool: nope"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Invalid params: the tool name is missing"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"logging/setLevel","params":{"level":"loud"}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Invalid params: unknown log level"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"logging/setLevel","params":{"level":"warning"}})",
       R"({"jsonrpc":"2.0","id":8,"result":{}})"},
      {R"([{"jsonrpc":"2.0","id":9,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"}{", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Each line gets exactly one answer or none, checked on the messages taken right after it.
    server->handleLine(c.line);
    std::vector<Json> got = take();
    if (c.answer.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], j(c.answer));
    }
  }
  // handleTooLong answers a line dropped for length. Its id cannot be known, so it gets a Parse
  // error with id null.
  server->handleTooLong();
  std::vector<Json> got = take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["error"]["code"], -32700);
  EXPECT_EQ(got[0]["id"], Json(nullptr));
}

TEST_F(ServerFixture, BatchesAnsweredTogetherUnderTheirVersion) {
  // Negotiating this version is what makes the server accept the batch that follows.
  server->handleLine(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
  take();
  server->handleLine(R"([{"jsonrpc":"2.0","id":"a","method":"ping"},
      {"jsonrpc":"2.0","method":"notifications/initialized"},
      {"jsonrpc":"2.0","id":"b","method":"tools/call","params":{"name":"echo","arguments":{"word":"hi"}}},
      {"jsonrpc":"2.0","id":"c","method":"nope"}, 3])");
  // drain waits for the echo call running on a worker, whose answer the batch reply depends on.
  server->drain();
  // All of a batch's answers go out as one array in a single send. The notification adds nothing,
  // and the bare 3 adds an Invalid Request entry.
  std::vector<Json> got = take();
  ASSERT_EQ(got.size(), 1u);
  // The call's answer joins the batch when the call ends, after the answers given at once.
  EXPECT_EQ(got[0], j(R"([{"jsonrpc":"2.0","id":"a","result":{}},
      {"jsonrpc":"2.0","id":"c","error":{"code":-32601,"message":"Method not found: nope"}},
      {"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}},
      {"jsonrpc":"2.0","id":"b","result":{"content":[{"type":"text","text":"{\"word\":\"hi\"}"}],
        "structuredContent":{"word":"hi"},"isError":false}}])"));
}

TEST_F(ServerFixture, ACallInABatchLeavesTheReaderFreeAndStaysCancellable) {
  server->handleLine(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
  take();
  server->handleLine(R"([{"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"wait"}},
      {"jsonrpc":"2.0","id":"e","method":"tools/call","params":{"name":"echo","arguments":{"word":"x"}}},
      {"jsonrpc":"2.0","id":"p","method":"ping"}])");
  // The batch holds a call that blocks. handleLine has returned while that call runs on a worker,
  // instead of holding up reading.
  waitRunning(1);
  // The line came back before the call ended: a ping is answered at once.
  server->handleLine(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  std::vector<Json> got = take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["id"], 2);
  // Cancelled, the waiting call is left out of the batch's answer.
  server->handleLine(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w"}})");
  // After the cancel, drain waits for the echo call and the cancelled wait call to end, and the
  // batch reply is sent only then.
  server->drain();
  got = take();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].is_array());
  std::vector<Json> ids;
  for (const Json& a : got[0]) {
    ids.push_back(a["id"]);
  }
  // Answer order inside the batch depends on when each call finished, so ids are sorted before
  // comparing.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<Json>{"e", "p"}));
}

// Tools are listed in the order given in Options. A null outputSchema is left out of the listing,
// and every annotation hint is present even when false.
TEST_F(ServerFixture, ListsToolsWithEveryAnnotation) {
  server->handleLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  std::vector<Json> got = take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["result"]["tools"][0],
            j(R"({"name":"echo","title":"Echo","description":"Gives its arguments back.",
      "inputSchema":{"type":"object","additionalProperties":false,
        "properties":{"word":{"type":"string"}},"required":["word"]},
      "annotations":{"title":"Echo","readOnlyHint":true,"destructiveHint":false,
        "idempotentHint":true,"openWorldHint":false}})"));
  EXPECT_EQ(got[0]["result"]["tools"][1]["name"], "wait");
}

TEST_F(ServerFixture, BadArgumentsAreFailedResultsNamingTheArgument) {
  server->handleLine(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"word":1}}})");
  server->handleLine(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"word":"a","x":1}}})");
  // Both faults are found when the call runs, so drain is needed before the answers appear.
  server->drain();
  std::vector<Json> got = take();
  ASSERT_EQ(got.size(), 2u);
  // The two calls may finish in either order, so sorting by id makes got[0] the one with id 1.
  std::sort(got.begin(), got.end(), [](const Json& a, const Json& b) { return a["id"] < b["id"]; });
  // A failure carries no structured content, which the tool's outputSchema would not describe:
  // its document is the one text block.
  for (const Json& g : got) {
    EXPECT_EQ(g["result"]["isError"], true);
    EXPECT_FALSE(g["result"].contains("structuredContent"));
  }
  // The text block is itself JSON with error, exit_code and next. exit_code is 1 for an argument
  // fault, while a refusing server's result below carries 6.
  EXPECT_EQ(j(got[0]["result"]["content"][0]["text"].get<std::string>()),
            j(R"({"error":"argument \"word\" must be a string","exit_code":1,"next":""})"));
  EXPECT_EQ(j(got[1]["result"]["content"][0]["text"].get<std::string>())["error"],
            "unknown argument \"x\"");
}

// A server over tools that give a secret back, read-only or not, and may be refusing.
McpServer::Options secretTools(std::vector<Json>& sent, std::string refusal = "") {
  // Both tools share schema and result, and only readOnly differs. That flag decides whether
  // reveal can unmask.
  auto secretTool = [](std::string name, bool readOnly) {
    return ToolDef{
        .name = std::move(name),
        .title = "Secret",
        .description = "Gives a secret.",
        .inputSchema = j(R"({"type":"object","additionalProperties":false,
                       "properties":{"reveal":{"type":"boolean"}}})"),
        .outputSchema = Json(nullptr),
        .readOnly = readOnly,
        .destructive = false,
        .idempotent = true,
        .openWorld = true,
        .run = [](ToolCall&) { return toolResult(j(R"({"env":{"A":"1"},"password":"pw"})")); }};
  };
  // sent is captured by reference and must outlive the server. The tests read it only after the
  // server's scope has ended.
  return McpServer::Options{.tools = {secretTool("read", true), secretTool("change", false)},
                            .send = [&sent](const std::string& line) { sent.push_back(j(line)); },
                            .maxWorkers = 1,
                            .refusal = std::move(refusal)};
}

// Secret values are masked as *** in both structuredContent and the text block. The only exception
// is a tool that is not read-only called with reveal true. Reveal on a read-only tool, or left
// out, still masks.
TEST(McpServerResults, SecretsShownOnlyToAChangingToolThatAsks) {
  struct Case {
    std::string tool;
    std::string args;
    std::string out;
  } cases[] = {
      {"read", "{}", R"({"env":{"A":"***"},"password":"***"})"},
      {"read", R"({"reveal":true})", R"({"env":{"A":"***"},"password":"***"})"},
      {"change", "{}", R"({"env":{"A":"***"},"password":"***"})"},
      {"change", R"({"reveal":false})", R"({"env":{"A":"***"},"password":"***"})"},
      {"change", R"({"reveal":true})", R"({"env":{"A":"1"},"password":"pw"})"},
  };
  for (const Case& c : cases) {
    std::vector<Json> sent;
    {
      // The inner scope destroys the server before sent is read, so every message the call
      // produced has been sent by then.
      McpServer server(secretTools(sent));
      // The tool name and arguments from the case are spliced into the request text.
      server.handleLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                        c.tool + R"(","arguments":)" + c.args + "}}");
      server.drain();
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["result"]["structuredContent"], j(c.out)) << c.tool << " " << c.args;
    EXPECT_EQ(j(sent[0]["result"]["content"][0]["text"].get<std::string>()), j(c.out));
  }
}

TEST(McpServerRoots, AskedOnlyOfAClientThatOffersThemAndOnlyTheLatestAnswerCounts) {
  struct Case {
    std::string name;
    std::string capabilities;
    std::vector<std::string> replies;
    int asked;
    std::vector<std::vector<std::string>> taken;
  } cases[] = {
      {"no roots offered", "{}", {}, 0, {}},
      {"roots offered",
       R"({"roots":{"listChanged":true}})",
       {R"({"jsonrpc":"2.0","id":"roots-1","result":{"roots":[{"uri":"file:///a"},{"name":"x"}]}})"},
       1,
       {{"file:///a"}}},
      {"an error or a stale id changes nothing",
       R"({"roots":{}})",
       {R"({"jsonrpc":"2.0","id":"roots-1","error":{"code":-32601,"message":"no"}})",
        R"({"jsonrpc":"2.0","id":"roots-9","result":{"roots":[{"uri":"file:///b"}]}})"},
       1,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Json> sent;
    std::vector<std::vector<std::string>> taken;
    // No tools are given: only the send and onRoots callbacks matter here.
    McpServer server(McpServer::Options{
        .send = [&sent](const std::string& line) { sent.push_back(j(line)); },
        .onRoots = [&taken](const std::vector<std::string>& uris) { taken.push_back(uris); }});
    // Only the capabilities under test are passed in initialize. The case replies are fed after
    // notifications/initialized.
    server.handleLine(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":)" +
                      c.capabilities + "}}");
    server.handleLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    for (const std::string& r : c.replies) {
      server.handleLine(r);
    }
    // Counts the roots/list requests among everything sent, and checks that each uses id roots-1.
    int asked = 0;
    for (const Json& m : sent) {
      if (m.value("method", "") == "roots/list") {
        ++asked;
        EXPECT_EQ(m["id"], "roots-1");
      }
    }
    // A root without a uri is skipped. An error reply, or a reply whose id is not the latest
    // request's, never reaches onRoots.
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(taken, c.taken);
  }
}

// With a refusal set, tools/list still lists both tools, but a call fails as a result carrying the
// refusal text and exit_code 6.
TEST(McpServerResults, ARefusingServerListsItsToolsAndRunsNone) {
  std::vector<Json> sent;
  {
    McpServer server(secretTools(sent, "vorlik 0.1.0 is out of date"));
    server.handleLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    server.handleLine(
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"read","arguments":{}}})");
    server.drain();
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["result"]["tools"].size(), 2u);
  EXPECT_EQ(sent[1]["result"]["isError"], true);
  EXPECT_EQ(j(sent[1]["result"]["content"][0]["text"].get<std::string>()),
            j(R"({"error":"vorlik 0.1.0 is out of date","exit_code":6,"next":""})"));
}

TEST_F(ServerFixture, PingAnsweredWhileCallsRunAndAtMostFourAtOnce) {
  for (int id = 1; id <= 6; ++id) {
    // Six calls against four workers: four run and two wait for a free worker.
    server->handleLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                       R"(,"method":"tools/call","params":{"name":"wait"}})");
  }
  // This returns once four calls run, which also shows the two others are held back rather than
  // rejected.
  waitRunning(4);
  // The ping is answered while every worker is busy, so plain requests do not queue behind tool
  // calls.
  server->handleLine(R"({"jsonrpc":"2.0","id":99,"method":"ping"})");
  std::vector<Json> got = take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], j(R"({"jsonrpc":"2.0","id":99,"result":{}})"));
  release();
  server->drain();
  // A peak of exactly 4 shows the cap is both reached and never exceeded.
  EXPECT_EQ(maxRunning, 4);
  got = take();
  // All six answers arrive after release, including those of the two calls that waited for a
  // worker.
  EXPECT_EQ(got.size(), 6u);
}

TEST_F(ServerFixture, CancelledCallSendsNothing) {
  server->handleLine(
      R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"wait"}})");
  waitRunning(1);
  server->handleLine(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow","reason":"user"}})");
  // drain returns once the cancelled call has ended, and that call sent neither a result nor an
  // error.
  server->drain();
  EXPECT_TRUE(take().empty());
  // A cancel for an unknown or finished call is ignored.
  server->handleLine(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow"}})");
  // The ping's lone answer shows that the late cancel for the ended id produced nothing and the
  // server still answers.
  server->handleLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(take().size(), 1u);
}

TEST_F(ServerFixture, AnIdInUseIsRefusedAndTheFirstCallStaysCancellable) {
  server->handleLine(
      R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"wait"}})");
  waitRunning(1);
  // A second request with an id still in use is refused at once with Invalid Request, and echo
  // never runs.
  server->handleLine(
      R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"echo","arguments":{"word":"x"}}})");
  std::vector<Json> got = take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], j(R"({"jsonrpc":"2.0","id":"slow","error":{"code":-32600,
      "message":"Invalid Request: id already in use"}})"));
  // The cancel still reaches the first call, which the refused duplicate did not replace.
  server->handleLine(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow"}})");
  server->drain();
  EXPECT_TRUE(take().empty());
}

TEST(McpServerProgress, NoneAfterTheCallIsCancelled) {
  std::vector<Json> sent;
  std::mutex mu;
  // quits cancels its own token and then reports progress. Neither that progress nor its answer
  // may be sent.
  ToolDef quits{.name = "quits",
                .title = "Quits",
                .description = "Is cancelled, then reports being done.",
                .inputSchema = j(R"({"type":"object"})"),
                .outputSchema = Json(nullptr),
                .readOnly = true,
                .destructive = false,
                .idempotent = true,
                .openWorld = false,
                .run = [](ToolCall& c) {
                  // Its first report would go out at once, were it let through.
                  c.cancel.cancel();
                  c.progress(2, 2, "done");
                  return toolResult(Json::object());
                }};
  {
    McpServer server(McpServer::Options{.tools = {quits},
                                        .send =
                                            [&](const std::string& line) {
                                              std::lock_guard lock(mu);
                                              sent.push_back(j(line));
                                            },
                                        .maxWorkers = 1});
    // The progressToken in _meta would make progress reports go out if the call were not
    // cancelled.
    server.handleLine(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"quits","_meta":{"progressToken":"t"}}})");
    server.drain();
  }
  // The server is already destroyed here, so no further sends can arrive while sent is read.
  std::lock_guard lock(mu);
  std::vector<std::string> messages;
  for (const Json& m : sent) {
    // Each message gets a label for the failure text: its params.message, or "(answer)". gtest
    // evaluates the streamed front() only when the expectation fails, so it is never called on an
    // empty vector.
    messages.push_back(m.contains("params") ? m["params"].value("message", "") : "(answer)");
  }
  // Neither the progress nor the answer of a cancelled call.
  EXPECT_TRUE(messages.empty()) << messages.front();
}

TEST_F(ServerFixture, ProgressOnlyWithATokenAndLogsOnlyAfterInfoLevel) {
  // Releasing first makes every wait call return right after its progress and log steps.
  release();
  // Without a progress token and with the default log level, the call sends only its answer.
  server->handleLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait"}})");
  server->drain();
  std::vector<Json> quiet = take();
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_EQ(quiet[0]["id"], 1);

  server->handleLine(
      R"({"jsonrpc":"2.0","id":2,"method":"logging/setLevel","params":{"level":"info"}})");
  // Now the level is info and the token p1 is given, so progress and the build log line also go
  // out before the answer.
  server->handleLine(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"wait","_meta":{"progressToken":"p1"}}})");
  server->drain();
  std::vector<Json> got = take();
  // At least five messages are expected: the setLevel answer, progress step 1, the last step, the
  // log line and the call's answer.
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got.front(), j(R"({"jsonrpc":"2.0","id":2,"result":{}})"));
  EXPECT_EQ(got[1], j(R"({"jsonrpc":"2.0","method":"notifications/progress",
      "params":{"progressToken":"p1","progress":1.0,"total":3.0,"message":"step 1"}})"));
  // Step 2 goes out only when the rate limit allows; the last step always does.
  std::vector<double> steps;
  // The indices run from got[1] to got[size-3], the messages between the setLevel answer and the
  // log line, which must all be progress.
  for (size_t i = 1; i + 2 < got.size(); ++i) {
    EXPECT_EQ(got[i]["method"], "notifications/progress");
    steps.push_back(got[i]["params"]["progress"].get<double>());
  }
  EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
  // The last step, 3, is always sent, whatever the rate limit dropped before it.
  EXPECT_EQ(steps.back(), 3.0);
  EXPECT_EQ(got[got.size() - 2], j(R"({"jsonrpc":"2.0","method":"notifications/message",
      "params":{"level":"info","logger":"build","data":"line one"}})"));
  EXPECT_EQ(got.back()["id"], 3);
}

// logLevelLets says whether a message at level passes the level that was set. Levels run from
// debug up to emergency. An empty set level lets nothing through, and an unknown name on either
// side gives false.
TEST(McpLogLevel, InfoLinesGoOutOnlyAtInfoOrBelow) {
  struct Case {
    std::string_view set, level;
    bool lets;
  } cases[] = {
      {"", "info", false},
      {"debug", "info", true},
      {"info", "info", true},
      {"notice", "info", false},
      {"warning", "info", false},
      {"emergency", "info", false},
      {"error", "error", true},
      {"error", "critical", true},
      {"error", "warning", false},
      {"verbose", "info", false},
      {"info", "chatty", false},
      {"debug", "debug", true},
      {"emergency", "emergency", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logLevelLets(c.set, c.level), c.lets) << c.set << " " << c.level;
  }
}

}  // namespace
}  // namespace vorlik::test

namespace vorlik::test {
namespace {

// A server whose resource "t://a" can be read and followed as "key-a", and a tool that changes
// what the key it is given names.
McpServer::Options resourceServer(std::vector<Json>& sent, std::mutex& mu,
                                  std::string refusal = "") {
  // touch names no title or hints. It reports the key it is given as changed, so a resource that
  // follows that key gets an update.
  ToolDef touch;
  touch.name = "touch";
  touch.inputSchema = j(R"({"type":"object"})");
  touch.run = [](ToolCall& c) {
    c.changed(c.arguments.value("key", ""));
    return toolResult(Json::object());
  };
  auto known = [](const std::string& uri) -> RpcResult {
    if (uri != "t://a") {
      return std::unexpected(
          RpcFailure{.code = kResourceNotFound, .message = "no " + uri, .data = {{"uri", uri}}});
    }
    return Json("key-a");
  };
  // list, read and follow all go through the same ToolCall-based callbacks. follow gives the key a
  // subscription listens for.
  McpResources res{
      .templates = j(R"([{"uriTemplate":"t://{x}","name":"t"}])"),
      .list = [](ToolCall&) -> RpcResult {
        return j(R"({"resources":[{"uri":"t://a","name":"a"}]})");
      },
      .read = [known](const std::string& uri, ToolCall&) -> RpcResult {
        if (auto k = known(uri); !k) {
          return k;
        }
        // The text deliberately holds terminal escape sequences and a password in a connection
        // string. The test then checks the server strips the escapes and masks the password.
        return Json{{"contents",
                     Json::array({Json{{"uri", uri},
                                       {"text", "\x1b[31mred\x1b[0m at postgres://u:pw@h/x\n"}}})}};
      },
      .follow = [known](const std::string& uri, ToolCall&) { return known(uri); },
  };
  return McpServer::Options{.tools = {touch},
                            .send =
                                [&sent, &mu](const std::string& line) {
                                  std::lock_guard lock(mu);
                                  sent.push_back(j(line));
                                },
                            .maxWorkers = 1,
                            .refusal = std::move(refusal),
                            .resources = std::move(res)};
}

TEST(McpServerResources, ListedReadCleanedAndFollowedWhileSubscribed) {
  std::vector<Json> sent;
  std::mutex mu;
  McpServer server(resourceServer(sent, mu));
  // initialize also advertises resources with subscribe. serverInfo.version is empty because no
  // version was set. Subscribing fails with follow's error for an unknown uri. A touched key-a
  // sends notifications/resources/updated ahead of the call's answer, but only while subscribed.
  struct Step {
    std::string line;
    std::string answer;  // every message the line brings, as one array
  } steps[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
       R"([{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25",
         "capabilities":{"tools":{"listChanged":false},"logging":{},
           "resources":{"subscribe":true,"listChanged":false}},
         "serverInfo":{"name":"vorlik","version":""}}}])"},
      {R"({"jsonrpc":"2.0","id":2,"method":"resources/templates/list"})",
       R"([{"jsonrpc":"2.0","id":2,"result":{"resourceTemplates":[{"uriTemplate":"t://{x}","name":"t"}]}}])"},
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})",
       R"([{"jsonrpc":"2.0","id":3,"result":{"resources":[{"uri":"t://a","name":"a"}]}}])"},
      // Outside text comes cleaned of control sequences, its passwords masked.
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/read","params":{"uri":"t://a"}})",
       R"([{"jsonrpc":"2.0","id":4,"result":{"contents":[{"uri":"t://a",
         "text":"red at postgres://u:***@h/x\n"}]}}])"},
      {R"({"jsonrpc":"2.0","id":5,"method":"resources/read","params":{"uri":"t://b"}})",
       R"([{"jsonrpc":"2.0","id":5,"error":{"code":-32002,"message":"no t://b","data":{"uri":"t://b"}}}])"},
      {R"({"jsonrpc":"2.0","id":6,"method":"resources/read","params":{}})",
       R"([{"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Invalid params: the uri is missing"}}])"},
      {R"({"jsonrpc":"2.0","id":7,"method":"resources/subscribe","params":{"uri":"t://b"}})",
       R"([{"jsonrpc":"2.0","id":7,"error":{"code":-32002,"message":"no t://b","data":{"uri":"t://b"}}}])"},
      {R"({"jsonrpc":"2.0","id":8,"method":"resources/subscribe","params":{"uri":"t://a"}})",
       R"([{"jsonrpc":"2.0","id":8,"result":{}}])"},
      // Another key changes nothing the client follows.
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"touch","arguments":{"key":"key-b"}}})",
       R"([{"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"{}"}],"structuredContent":{},"isError":false}}])"},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"touch","arguments":{"key":"key-a"}}})",
       R"([{"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"t://a"}},
         {"jsonrpc":"2.0","id":10,"result":{"content":[{"type":"text","text":"{}"}],"structuredContent":{},"isError":false}}])"},
      {R"({"jsonrpc":"2.0","id":11,"method":"resources/unsubscribe","params":{"uri":"t://a"}})",
       R"([{"jsonrpc":"2.0","id":11,"result":{}}])"},
      {R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"touch","arguments":{"key":"key-a"}}})",
       R"([{"jsonrpc":"2.0","id":12,"result":{"content":[{"type":"text","text":"{}"}],"structuredContent":{},"isError":false}}])"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.line);
    // Each step is drained before its messages are compared, so everything the step caused is in
    // sent.
    server.handleLine(s.line);
    server.drain();
    std::lock_guard lock(mu);
    // All messages from one step are compared as one array, which also checks their order.
    EXPECT_EQ(Json(std::exchange(sent, {})), j(s.answer));
  }
}

// A refusing server answers resources/read with an internal error (-32603) carrying the refusal
// text, not with a failed result as tools do.
TEST(McpServerResources, ARefusingServerReadsNothing) {
  std::vector<Json> sent;
  std::mutex mu;
  {
    McpServer server(resourceServer(sent, mu, "vorlik 0.1.0 is out of date"));
    server.handleLine(
        R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"t://a"}})");
    server.drain();
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], j(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,
      "message":"vorlik 0.1.0 is out of date"}})"));
}

}  // namespace
}  // namespace vorlik::test
