/*
 * Tests the loopback HTTP server over real sockets. It covers request-head parsing, exact-path
 * routing with a fallback, response framing, the head-size and slow-client limits, follow-up
 * actions that run after an answer is delivered, and shutdown with and without a grace period.
 * startServer listens with the given limits, registers a /callback route that echoes the method,
 * path and each query pair in order, and adds a fallback that answers 404 naming the path, then
 * starts serving. Tests speak to the server through RawConnection and read raw responses.
 */
#include "auth/loopback_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "support/raw_connection.h"

namespace vorlik::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

using Conn = RawConnection;

// Routes and the fallback are registered before serve() starts. The echoed body lets tests see
// exactly what the server parsed, including repeated query keys in arrival order.
std::unique_ptr<LoopbackServer> startServer(LoopbackLimits limits = {}) {
  auto s = LoopbackServer::listen(limits);
  EXPECT_TRUE(s) << s.error().text();
  (*s)->route("/callback", [](const LoopbackRequest& r) {
    std::string body = r.method + " " + r.path;
    for (auto& [k, v] : r.query) {
      body += " [" + k + "=" + v + "]";
    }
    return LoopbackAnswer{200, "text/plain", body, nullptr};
  });
  (*s)->fallback([](const LoopbackRequest& r) {
    return LoopbackAnswer{404, "text/html; charset=utf-8", "nothing at " + r.path, nullptr};
  });
  (*s)->serve();
  return std::move(*s);
}

// Accepted heads include an origin-form path with percent-escapes decoded, HTTP/1.0, absolute-form
// targets reduced to their path (an empty one becomes "/"), dropped fragments, bare LF line
// endings, any token method and an empty header value. Refused heads include HTTP/2.0, a missing
// version, a doubled space, a target without a leading slash, a bad method character, a bad
// escape, a header without a colon, an empty header name and non-text bytes.
TEST(ParseRequestHead, AcceptsOriginAndAbsoluteFormsAndRefusesMalformedLines) {
  struct {
    const char* head;
    const char* path;  // nullptr: refused
    const char* query;
  } cases[] = {
      {"GET /callback?state=x HTTP/1.1\r\nHost: 127.0.0.1\r\n", "/callback", "state=x"},
      {"POST /%63allback HTTP/1.0\r\n", "/callback", ""},
      {"GET http://127.0.0.1:5/callback?a=b HTTP/1.1\r\n", "/callback", "a=b"},
      {"GET http://127.0.0.1:5 HTTP/1.1\r\n", "/", ""},
      {"GET /x#frag HTTP/1.1\n", "/x", ""},
      {"PURGE / HTTP/1.1\r\nX-Thing:\r\n", "/", ""},
      {"GET /callback HTTP/2.0\r\n", nullptr, nullptr},
      {"GET /callback\r\n", nullptr, nullptr},
      {"GET  /callback HTTP/1.1\r\n", nullptr, nullptr},
      {"GET callback HTTP/1.1\r\n", nullptr, nullptr},
      {"G(T / HTTP/1.1\r\n", nullptr, nullptr},
      {"GET /%zz HTTP/1.1\r\n", nullptr, nullptr},
      {"GET / HTTP/1.1\r\nno colon here\r\n", nullptr, nullptr},
      {"GET / HTTP/1.1\r\n: empty name\r\n", nullptr, nullptr},
      {"\x16\x03\x01\x02\x00", nullptr, nullptr},
  };
  for (auto& c : cases) {
    auto h = parseRequestHead(c.head);
    if (c.path == nullptr) {
      EXPECT_FALSE(h) << c.head;
      continue;
    }
    ASSERT_TRUE(h) << c.head << ": " << h.error().text();
    EXPECT_EQ(h->path, c.path) << c.head;
    EXPECT_EQ(h->rawQuery, c.query) << c.head;
  }
}

// Only the exact path is routed: a trailing slash, a different case or any other path goes to the
// fallback. Each answer carries Content-Length equal to its body size and Connection: close.
TEST(LoopbackServer, RoutesByExactPathAndAnswersWithLengthAndClose) {
  auto server = startServer();
  ASSERT_GT(server->port(), 0);
  {
    Conn c(server->port());
    ASSERT_TRUE(c.connected());
    c.send("GET /callback?state=s%201&token=t&state=second HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = c.readToEnd();
    EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(got, HasSubstr("Content-Type: text/plain\r\n"));
    EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(got, HasSubstr("\r\n\r\nGET /callback [state=s 1] [token=t] [state=second]"));
    std::string body = got.substr(got.find("\r\n\r\n") + 4);
    EXPECT_THAT(got, HasSubstr("Content-Length: " + std::to_string(body.size()) + "\r\n"));
  }
  for (const char* path : {"/", "/callback/", "/favicon.ico", "/CALLBACK"}) {
    Conn c(server->port());
    c.send(std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
    std::string got = c.readToEnd();
    EXPECT_THAT(got, StartsWith("HTTP/1.1 404 Not Found\r\n")) << path;
    EXPECT_THAT(got, HasSubstr("nothing at " + std::string(path))) << path;
  }
  {
    Conn c(server->port());
    // HEAD is routed like GET, with the same status line but with the body left out.
    c.send("HEAD /callback HTTP/1.1\r\n\r\n");
    std::string got = c.readToEnd();
    EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "") << "HEAD gets no body";
  }
}

// With a 1024-byte head limit, a 4000-byte header sent without its blank line gets a 431. Non-HTTP
// bytes get a 400, and a client that sends nothing is dropped. The final request shows the server
// still answers after all three.
TEST(LoopbackServer, RefusesGarbageAndOversizedHeadsAndKeepsServing) {
  LoopbackLimits limits;
  limits.maxHeadBytes = 1024;
  auto server = startServer(limits);
  {
    Conn c(server->port());
    c.send("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n\r\n"sv);
    EXPECT_THAT(c.readToEnd(), StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  }
  {
    Conn c(server->port());
    c.send("GET /callback HTTP/1.1\r\nX-Big: " + std::string(4000, 'a'));
    EXPECT_THAT(c.readToEnd(), StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  }
  {
    // A client that connects and goes away without a word.
    Conn c(server->port());
  }
  Conn c(server->port());
  c.send("GET /callback?ok=1 HTTP/1.1\r\n\r\n");
  EXPECT_THAT(c.readToEnd(), HasSubstr("[ok=1]"));
}

// With a 200 ms I/O timeout, a request head that never finishes is dropped without any response.
TEST(LoopbackServer, DropsAClientThatSendsTooSlowly) {
  LoopbackLimits limits;
  limits.ioTimeout = 200ms;
  auto server = startServer(limits);
  Conn slow(server->port());
  slow.send("GET /call");
  // The server gives up on the half-sent request and closes without answering.
  EXPECT_EQ(slow.readToEnd(), "");
}

// The follow-up, the answer's fourth field, blocks until the client signals it has read the entire
// 100000-byte response. The test can only pass if the whole body was written before the follow-up
// began running.
TEST(LoopbackServer, TheFollowUpRunsOnlyOnceTheClientHasTheWholeAnswer) {
  auto s = LoopbackServer::listen();
  ASSERT_TRUE(s);
  std::promise<void> clientHasIt;
  std::promise<bool> followUp;
  (*s)->route("/callback", [&](const LoopbackRequest&) {
    return LoopbackAnswer{200, "text/html", std::string(100000, 'x'), [&] {
                            auto f = clientHasIt.get_future();
                            followUp.set_value(f.wait_for(20s) == std::future_status::ready);
                          }};
  });
  (*s)->serve();
  Conn c((*s)->port());
  c.send("GET /callback HTTP/1.1\r\n\r\n");
  std::string got = c.readResponse();
  EXPECT_THAT(got, HasSubstr("Content-Length: 100000\r\n"));
  EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, 100000u);
  clientHasIt.set_value();
  EXPECT_TRUE(followUp.get_future().get());
}

// A zero grace closes both the idle connection and the one stuck mid-head without a response. The
// listener is closed too, so a new connection fails.
TEST(LoopbackServer, ShutdownClosesIdleConnectionsAtOnceAndCutsOffStalledOnes) {
  auto server = startServer();
  Conn idle(server->port());
  Conn stalled(server->port());
  stalled.send("GET /callback HTTP/1.1\r\n");  // never finishes its head
  ASSERT_TRUE(idle.connected());
  // No grace: the request still being sent is cut off.
  auto first = std::async(std::launch::async, [&] { server->shutdown(0ms); });
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(idle.readToEnd(), "");
  EXPECT_EQ(stalled.readToEnd(), "");
  Conn late(server->port());
  EXPECT_FALSE(late.connected()) << "the listener is closed";
}

// A 60-second grace is not spent when only idle connections remain, so shutdown returns well
// within the 20-second check.
TEST(LoopbackServer, ShutdownWaitsForNothingWhenOnlyIdleConnectionsRemain) {
  auto server = startServer();
  Conn idle1(server->port());
  Conn idle2(server->port());
  ASSERT_TRUE(idle1.connected() && idle2.connected());
  // A long grace that idle connections must not use up.
  auto done = std::async(std::launch::async, [&] { server->shutdown(60s); });
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(idle1.readToEnd(), "");
}

}  // namespace
}  // namespace vorlik::test
