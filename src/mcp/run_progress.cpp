#include "mcp/run_progress.h"

#include "mcp/app_resources.h"
#include "util/text.h"

namespace vorlik {

std::string progressMessage(int step, int total, std::string_view title, std::string_view detail) {
  std::string out = "[" + std::to_string(step) + "/" + std::to_string(total) + "] ";
  out += title;
  if (!detail.empty()) {
    out += " — ";
    out += detail;
  }
  return out;
}

ProgressReport RunProgress::moved(std::string_view detail) {
  // m/(m+1) stays below 1 however many reports a step makes, so the next step still starts higher.
  ++moves_;
  double within = static_cast<double>(moves_) / static_cast<double>(moves_ + 1);
  return ProgressReport{.progress = step_ - 1 + within,
                        .total = static_cast<double>(total_),
                        .message = progressMessage(step_, total_, title_, detail)};
}

std::optional<ProgressReport> RunProgress::step(int step, int total, std::string_view text) {
  if (step <= 0 || total <= 0 || step < step_) {
    return std::nullopt;
  }
  if (step == step_) {
    return moved(plainLogText(text));
  }
  step_ = step;
  total_ = total;
  title_ = plainLogText(text);
  moves_ = 0;
  tenths_ = 0;
  return ProgressReport{.progress = static_cast<double>(step - 1),
                        .total = static_cast<double>(total),
                        .message = progressMessage(step, total, title_, "")};
}

std::optional<ProgressReport> RunProgress::upload(uint64_t sent, uint64_t total) {
  if (step_ == 0 || total == 0) {
    return std::nullopt;
  }
  uint64_t tenths = sent >= total ? 10 : sent * 10 / total;
  if (tenths <= tenths_) {
    return std::nullopt;
  }
  tenths_ = tenths;
  return moved(humanSize(sent) + " of " + humanSize(total));
}

std::optional<ProgressReport> RunProgress::buildLine() {
  if (step_ == 0) {
    return std::nullopt;
  }
  ++lines_;
  return moved(std::to_string(lines_) + (lines_ == 1 ? " line" : " lines") + " of build log");
}

std::optional<ProgressReport> RunProgress::finished() {
  if (total_ == 0) {
    return std::nullopt;
  }
  return ProgressReport{.progress = static_cast<double>(total_),
                        .total = static_cast<double>(total_),
                        .message = progressMessage(total_, total_, "done", "")};
}

FollowedRun::FollowedRun(Env& env, ToolCall& call) : env_(env), call_(call), saved_(env.observer) {
  observer_.onStep = [this](int step, int total, std::string_view text) {
    send(progress_.step(step, total, text));
  };
  observer_.onUpload = [this](uint64_t sent, uint64_t total) {
    send(progress_.upload(sent, total));
  };
  observer_.onBuildLog = [this](std::string_view line) {
    call_.log("build", plainLogText(line));
    send(progress_.buildLine());
    // The app is linked by the time its build has lines: its build-log resource moved.
    if (env_.project && env_.project->link && !env_.project->link->AppID.empty()) {
      call_.changed(buildLogKey(env_.project->link->AppID));
    }
  };
  observer_.onAppLog = [this](std::string_view line) { call_.log("app", plainLogText(line)); };
  env_.observer = &observer_;
}

FollowedRun::~FollowedRun() {
  env_.observer = saved_;
}

void FollowedRun::finished() {
  send(progress_.finished());
}

void FollowedRun::send(const std::optional<ProgressReport>& report) {
  if (report) {
    call_.progress(report->progress, report->total, report->message);
  }
}

}  // namespace vorlik
