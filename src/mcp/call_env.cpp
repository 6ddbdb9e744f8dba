#include "mcp/call_env.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vorlik {

Result<HttpResponse> CancellableHttp::send(const HttpRequest& request) {
  if (cancel_->cancelled()) {
    return errorf("request abandoned: the call was cancelled");
  }
  // The exchange runs on its own thread so the caller can walk away from it; everything it
  // reads is owned here, and the caller's callbacks are cut off once it is abandoned.
  struct Exchange {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    std::optional<Result<HttpResponse>> result;
    HttpRequest request;
  };
  auto x = std::make_shared<Exchange>();
  x->request = request;
  if (!request.body && !request.bodyPieces.empty()) {
    std::string whole;
    for (std::string_view piece : request.bodyPieces) {
      whole.append(piece);
    }
    x->request.body = std::move(whole);
    x->request.bodyPieces.clear();
  }
  if (request.onUploadProgress) {
    x->request.onUploadProgress = [weak = std::weak_ptr<Exchange>(x), cb = request.onUploadProgress](
                                      uint64_t sent, uint64_t total) {
      if (auto held = weak.lock()) {
        std::lock_guard lock(held->mu);
        if (!held->abandoned) {
          cb(sent, total);
        }
      }
    };
  }
  if (request.settingOf) {
    x->request.settingOf = [weak = std::weak_ptr<Exchange>(x),
                            cb = request.settingOf](std::string_view header) -> std::string {
      if (auto held = weak.lock()) {
        std::lock_guard lock(held->mu);
        if (!held->abandoned) {
          return cb(header);
        }
      }
      return "";
    };
  }
  std::thread([x, &inner = inner_] {
    auto r = inner.send(x->request);
    std::lock_guard lock(x->mu);
    x->result = std::move(r);
    x->done = true;
    x->cv.notify_all();
  }).detach();
  std::unique_lock lock(x->mu);
  while (!x->done) {
    if (cancel_->cancelled()) {
      x->abandoned = true;
      return errorf("request abandoned: the call was cancelled");
    }
    x->cv.wait_for(lock, std::chrono::milliseconds(100));
  }
  return std::move(*x->result);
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
