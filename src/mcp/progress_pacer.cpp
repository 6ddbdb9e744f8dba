/*
 * Paces progress notifications per channel. One mutex guards every channel and the waiting list.
 * report either sends at once or keeps the report and lists the channel. It also starts the timer
 * thread the first time a report is kept. The timer sends what is due, then sleeps until the
 * earliest remaining due time. close marks a channel under the same lock, so after it returns no
 * send is in progress or pending.
 */
#include "mcp/progress_pacer.h"

#include <algorithm>
#include <utility>

namespace vorlik {

struct ProgressPacer::Channel {
  std::function<void(const Json&)> send;
  bool sent = false;
  bool closed = false;
  // The progress value and time of the last report actually sent.
  double last = 0;
  std::chrono::steady_clock::time_point at{};
  // The report that came too soon, and its value.
  std::optional<Json> kept;
  double keptProgress = 0;
};

ProgressPacer::ProgressPacer(std::chrono::milliseconds interval, Now now)
    : interval_(interval), now_(std::move(now)) {}

ProgressPacer::~ProgressPacer() {
  {
    std::lock_guard lock(mu_);
    // stopping_ is set under the lock, so the timer cannot miss it between its check and its wait.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::shared_ptr<ProgressPacer::Channel> ProgressPacer::open(
    std::function<void(const Json& params)> send) {
  auto c = std::make_shared<Channel>();
  c->send = std::move(send);
  return c;
}

void ProgressPacer::sendLocked(Channel& c, Json params, double progress) {
  c.sent = true;
  c.last = progress;
  c.at = now_();
  c.kept.reset();
  // Sent under the lock: close() returning means nothing of the channel is still on its way.
  c.send(params);
}

void ProgressPacer::report(const std::shared_ptr<Channel>& channel, double progress, double total,
                           Json params) {
  std::lock_guard lock(mu_);
  Channel& c = *channel;
  // The first report on a channel always passes this check. After that, a report no higher than
  // the last one sent is dropped.
  if (c.closed || (c.sent && progress <= c.last)) {
    return;
  }
  // A total of 0 (unknown) never counts as the end.
  bool end = total > 0 && progress >= total;
  // For example, with a 500 ms interval and a send at t=0, a report at t=200 is kept and goes out
  // from the timer at t=500.
  if (!c.sent || end || now_() - c.at >= interval_) {
    sendLocked(c, std::move(params), progress);
    return;
  }
  c.kept = std::move(params);
  c.keptProgress = progress;
  // A channel is listed once; a newer kept report only replaces its params.
  if (std::find(waiting_.begin(), waiting_.end(), channel) == waiting_.end()) {
    waiting_.push_back(channel);
  }
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { timer(); });
  }
  wake_.notify_all();
}

void ProgressPacer::close(const std::shared_ptr<Channel>& channel) {
  std::lock_guard lock(mu_);
  channel->closed = true;
  channel->kept.reset();
  std::erase(waiting_, channel);
}

void ProgressPacer::sendDue() {
  std::lock_guard lock(mu_);
  sendDueLocked();
}

std::optional<std::chrono::steady_clock::time_point> ProgressPacer::sendDueLocked() {
  auto now = now_();
  std::optional<std::chrono::steady_clock::time_point> next;
  std::erase_if(waiting_, [&](const std::shared_ptr<Channel>& c) {
    if (!c->kept) {
      return true;
    }
    // The due time counts from the last send, not from when the report was kept.
    auto due = c->at + interval_;
    if (due <= now) {
      sendLocked(*c, std::move(*c->kept), c->keptProgress);
      return true;
    }
    next = next ? std::min(*next, due) : due;
    return false;
  });
  return next;
}

void ProgressPacer::timer() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    auto next = sendDueLocked();
    if (!next) {
      // With nothing kept, the timer sleeps until report or the destructor wakes it.
      wake_.wait(lock);
      continue;
    }
    // Waited as a span of the pacer's own time, so a clock moved by hand never spins the timer.
    wake_.wait_for(lock, *next - now_());
  }
}

}  // namespace vorlik
