#include "mcp/call_env.h"

namespace vorlik {

Result<HttpResponse> CancellableHttp::send(const HttpRequest& request) {
  if (cancel_->cancelled()) {
    return errorf("request abandoned: the call was cancelled");
  }
  HttpRequest r = request;
  r.stopWhen = [cancel = cancel_, outer = request.stopWhen] {
    return cancel->cancelled() || (outer && outer());
  };
  return inner_.send(r);
}

CallScope::CallScope(const ToolHost& host, const ToolCall& call, std::string folder)
    : term_{in_, out_, err_, false, false, Colours::off(), false},
      http_(host.http, call.cancel),
      clock_(call.cancel),
      env_(Deps{.term = term_,
                .http = http_,
                .clock = clock_,
                .browser = browser_,
                .getenv = host.getenv,
                .workingDirectory = [folder = std::move(folder)]() -> Result<std::string> {
                  return folder;
                },
                .hostName = host.hostName,
                .randomBytes = host.randomBytes},
           RunState{.options = host.defaults}) {
  // Offers are declined as under -json, and nothing waits for an answer on a terminal.
  env_.options.jsonOutput = true;
  env_.options.assumeYes = false;
}

}  // namespace vorlik
