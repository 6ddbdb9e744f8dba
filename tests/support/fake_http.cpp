/*
 * Implements FakeHttp's scripted answering. send records each request, then, under one mutex,
 * raises an interrupt if due, checks cancellation and the global failure, and takes the next
 * scripted Answer for the request's key. requestKey builds that key by stripping scheme and host
 * from the URL.
 */
#include "support/fake_http.h"

#include <signal.h>

#include "util/interrupt.h"

namespace vorlik::test {
namespace {

std::string pathOf(const std::string& url) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

}  // namespace

std::string requestKey(const HttpRequest& request) {
  return request.method + " " + pathOf(request.url);
}

void FakeHttp::reply(const std::string& method, const std::string& path, int status,
                     std::string body) {
  std::lock_guard lock(mu_);
  // Appends to the script, where script() replaces it.
  answers_[method + " " + path].push_back({status, std::move(body)});
}

void FakeHttp::script(const std::string& key, std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  answers_[key] = std::deque<Answer>(answers.begin(), answers.end());
}

void FakeHttp::interruptOn(const std::string& key, int n) {
  interruptKey_ = key;
  interruptAt_ = n;
}

std::vector<HttpRequest> FakeHttp::sentTo(const std::string& key) const {
  std::vector<HttpRequest> out;
  for (const HttpRequest& r : requests) {
    if (requestKey(r) == key) {
      out.push_back(r);
    }
  }
  return out;
}

void FakeHttp::clearRequests() {
  std::lock_guard lock(mu_);
  requests.clear();
  sentAt.clear();
}

Result<HttpResponse> FakeHttp::send(const HttpRequest& request) {
  std::string key = requestKey(request);
  Answer a;
  {
    std::lock_guard lock(mu_);
    // Recorded before any check, so abandoned and failed requests still appear in requests.
    requests.push_back(request);
    if (clock != nullptr) {
      sentAt.push_back(clock->now());
    }
    // counts_ rises only for the interrupt key, so n counts requests to that key alone.
    if (key == interruptKey_ && ++counts_[key] == interruptAt_) {
      ::raise(SIGINT);
    }
    if (request.cancel.cancelled()) {
      return errorf("request abandoned");
    }
    if (!failure_.empty()) {
      return errorf(failure_);
    }
    if (!answer) {
      auto it = answers_.find(key);
      if (it == answers_.end() || it->second.empty()) {
        return errorf("no scripted reply for " + request.method + " " + request.url);
      }
      a = it->second.front();
      // The front answer is dropped only while another follows, so {503, 0, 200} gives 503,
      // connection refused, then 200 on every later request.
      if (it->second.size() > 1) {
        it->second.pop_front();
      }
    }
  }
  // Outside the lock: a hand-written answer may take its time.
  if (answer) {
    return answer(request);
  }
  if (a.status == 0) {
    return errorf("connection refused");
  }
  return HttpResponse{a.status, std::string(statusText(a.status)), a.body};
}

}  // namespace vorlik::test
