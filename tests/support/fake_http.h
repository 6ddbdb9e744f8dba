#pragma once

// The HTTP client of unit tests: answers scripted per method and path, every request recorded.
//
//   FakeHttp http;
//   http.reply("GET", "/api/v1/apps", 200, R"({"apps":[]})");
//   http.script("GET /api/v1/apps/a1", {{503, ""}, {0, ""}, {200, "{}"}});  // in turn
//   http.answer = [](const HttpRequest& r) -> Result<HttpResponse> { ... };  // or by hand
//   ... run the code under test ...
//   EXPECT_EQ(http.requests[0].url, "http://cp.test/api/v1/apps");

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/env.h"
#include "util/http.h"

namespace vorlik::test {

// Answers each request from its script ("METHOD /path?query", the base URL stripped): the
// answers in turn, the last one repeating. An unscripted request fails as a transport error.
// Requests may come from several threads.
class FakeHttp final : public HttpClient {
 public:
  // One scripted answer; status 0 is a transport failure ("connection refused"). The reason
  // phrase is the status's standard one, as the real client gives it.
  struct Answer {
    int status;
    std::string body;
  };

  // Adds an answer to the script of `method path`.
  void reply(const std::string& method, const std::string& path, int status, std::string body);
  // Replaces the script of `key` ("METHOD /path").
  void script(const std::string& key, std::vector<Answer> answers);
  // Every request fails with a transport error saying `why`.
  void failAll(std::string why) { failure_ = std::move(why); }
  // Ctrl+C arrives while the `n`th request (from 1) to `key` is in flight; a request whose token
  // is cancelled is abandoned, as the real client abandons it.
  void interruptOn(const std::string& key, int n);
  // Requests sent to `key` ("METHOD /path"), in order.
  std::vector<HttpRequest> sentTo(const std::string& key) const;
  // Forgets the requests recorded so far.
  void clearRequests();

  // Records the request, then answers from `answer` when set, else from the script.
  Result<HttpResponse> send(const HttpRequest& request) override;

  // Answers every request in place of the script when set.
  std::function<Result<HttpResponse>(const HttpRequest&)> answer;
  // When set, the time of each request is recorded in sentAt.
  Clock* clock = nullptr;
  // Every request in order, and (with a clock) when each was sent.
  std::vector<HttpRequest> requests;
  std::vector<std::chrono::system_clock::time_point> sentAt;

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<Answer>> answers_;
  std::map<std::string, int> counts_;
  std::string failure_;
  std::string interruptKey_;
  int interruptAt_ = 0;
};

// "METHOD /path?query" of a request, the key its answers are scripted under.
std::string requestKey(const HttpRequest& request);

}  // namespace vorlik::test
