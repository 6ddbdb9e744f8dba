#include "support/fake_env.h"

namespace vorlik::testing {
namespace {

std::string pathOf(const std::string& url) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

}  // namespace

void FakeHttp::reply(const std::string& method, const std::string& path, int status,
                     std::string body) {
  replies_[method + " " + path].push_back({status, std::move(body)});
}

Result<HttpResponse> FakeHttp::send(const HttpRequest& request) {
  requests.push_back(request);
  if (!failure_.empty()) {
    return errorf(failure_);
  }
  auto it = replies_.find(request.method + " " + pathOf(request.url));
  if (it == replies_.end() || it->second.empty()) {
    return errorf("no scripted reply for " + request.method + " " + request.url);
  }
  Scripted s = it->second.front();
  // The last answer repeats.
  if (it->second.size() > 1) {
    it->second.pop_front();
  }
  return HttpResponse{s.status, "", s.body};
}

FakeEnv::FakeEnv(bool colour, bool stdinTTY)
    : term{in, out, err, stdinTTY, colour, colour ? Colours::on() : Colours::off()},
      env{Deps{term, http, clock, browser, [this](const std::string& name) {
                 auto it = vars.find(name);
                 return it == vars.end() ? std::string() : it->second;
               }}} {}

}  // namespace vorlik::testing
