#include "core/run_events.h"

#include <fmt/format.h>
#include <time.h>

#include "core/exit_codes.h"

namespace vorlik {
namespace {

// Upload progress is sampled: no more events than this apart, except the last.
constexpr std::chrono::milliseconds kUploadEventGap{100};

}  // namespace

std::string eventTime(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  struct tm utc {};
  gmtime_r(&secs, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, frac);
}

EventStream::EventStream(std::ostream& out, Clock& clock) : out_(out), clock_(clock) {
  observer_.onStepStart = [this](int step, int total, std::string_view title) {
    emit(OrderedJson{{"type", "step"}, {"step", step}, {"of", total}, {"title", title}});
  };
  observer_.onCheck = [this](int step, std::string_view level, std::string_view text,
                             std::string_view detail) {
    OrderedJson ev{{"type", "check"}, {"step", step}, {"level", level}, {"text", text}};
    if (!detail.empty()) {
      ev["detail"] = detail;
    }
    emit(std::move(ev));
  };
  observer_.onUpload = [this](uint64_t sent, uint64_t total) {
    auto now = clock_.now();
    // The transfer reports the same count more than once; a repeat tells nothing new.
    if (uploadSeen_ &&
        (sent == lastSent_ || (sent < total && now - lastUpload_ < kUploadEventGap))) {
      return;
    }
    uploadSeen_ = true;
    lastUpload_ = now;
    lastSent_ = sent;
    emit(OrderedJson{{"type", "upload"}, {"sent", sent}, {"total", total}});
  };
  observer_.onBuildLog = [this](std::string_view line) {
    emit(OrderedJson{{"type", "build_log"}, {"line", line}});
  };
  observer_.onAppLog = [this](std::string_view line) {
    emit(OrderedJson{{"type", "app_log"}, {"line", line}});
  };
  observer_.onLiveURL = [this](std::string_view url) {
    emit(OrderedJson{{"type", "url"}, {"url", url}});
  };
  observer_.onApp = [this](std::string_view app) {
    app_ = std::string(app);
    uploadSeen_ = false;
  };
  observer_.onEnd = [this](const RunEnd& end) { result(end); };
}

void EventStream::result(const RunEnd& end) {
  OrderedJson ev{{"type", "result"},    {"outcome", outcomeName(end.outcome)},
                 {"ok", end.ok},        {"exit_code", end.exitCode},
                 {"app_id", end.appID}, {"name", end.name},
                 {"url", end.url},      {"error", end.error},
                 {"next", end.next},    {"cause", nullptr}};
  if (!end.cause.empty()) {
    ev["cause"] = end.cause;
  }
  if (app_.empty()) {
    finished_ = true;
  }
  emit(std::move(ev));
}

void EventStream::emit(OrderedJson event) {
  if (!app_.empty()) {
    event["app"] = app_;
  }
  event["time"] = eventTime(clock_.now());
  // One write per event, so a reader never sees half a line.
  std::string line = encodeJson(event);
  line += '\n';
  out_ << line << std::flush;
}

namespace {

// Colour follows the stream the report goes to now.
Colours reportColours(const Env& env) {
  bool on = !env.options.jsonOutput && env.term.stderrIsTerminal && env.getenv("NO_COLOR").empty();
  return on ? Colours::on() : Colours::off();
}

}  // namespace

EventsRun::EventsRun(Env& outer)
    : human_(outer.options.jsonOutput ? static_cast<std::ostream&>(discard_) : outer.term.err),
      term_{.in = outer.term.in,
            .out = human_,
            .err = outer.term.err,
            .stdinIsTerminal = outer.term.stdinIsTerminal,
            .stdoutIsTerminal = !outer.options.jsonOutput && outer.term.stderrIsTerminal,
            .colours = reportColours(outer),
            .stderrIsTerminal = outer.term.stderrIsTerminal},
      stream_(outer.term.out, outer.clock),
      run_(Deps{.term = term_,
                .http = outer.http,
                .clock = outer.clock,
                .browser = outer.browser,
                .getenv = outer.getenv,
                .workingDirectory = outer.workingDirectory,
                .hostName = outer.hostName,
                .randomBytes = outer.randomBytes,
                .cancel = outer.cancel},
           static_cast<const RunState&>(outer)) {
  run_.observer = &stream_.observer();
}

void EventsRun::finish(const Status& err) {
  if (stream_.finished()) {
    return;
  }
  int code = exitCodeFor(err);
  stream_.result(RunEnd{.outcome = err ? Outcome::Failed : Outcome::Detached,
                        .ok = !err,
                        .exitCode = code,
                        .error = err ? err->text() : "",
                        .next = remedyFor(code)});
}

}  // namespace vorlik
