/*
 * Encodes a run's progress as newline-delimited JSON. EventStream installs observer hooks that
 * each build one EventLine, and emit() appends the app and a UTC millisecond timestamp before
 * writing the whole line. EventsRun sets this up for -events: it builds a Terminal whose report
 * goes to stderr (or to a null stream under -json) and a nested Env whose stdout carries only
 * events, then points that Env's observer at the stream. The members are declared in an order that
 * creates the terminal and stream before run_ is built from them. finish() comes after the run, to
 * supply a closing result when the run wrote none.
 */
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
  // Whole milliseconds since the epoch, then split into seconds and a remainder.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  // Before 1970 the remainder is negative. Borrowing a second keeps it in 0..999; for example, -1
  // ms becomes second -1 with 999 ms.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  struct tm utc {};
  gmtime_r(&secs, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, frac);
}

namespace {

// One event's line, written field by field in the order given: a build of a long log writes
// thousands, so they go straight into one string rather than through a JSON document.
class EventLine {
 public:
  // Every line starts with the type, so name() puts a comma before each later field. take() leaves
  // the object open for emit() to close.
  explicit EventLine(std::string_view type) {
    text_ = "{\"type\":";
    appendJsonString(text_, type);
  }
  EventLine& text(std::string_view key, std::string_view value) {
    name(key);
    appendJsonString(text_, value);
    return *this;
  }
  EventLine& number(std::string_view key, uint64_t value) {
    name(key);
    text_ += std::to_string(value);
    return *this;
  }
  // The value is copied verbatim and must already be valid JSON, such as true or a number.
  EventLine& raw(std::string_view key, std::string_view json) {
    name(key);
    text_ += json;
    return *this;
  }
  std::string take() { return std::move(text_); }

 private:
  void name(std::string_view key) {
    text_ += ',';
    appendJsonString(text_, key);
    text_ += ':';
  }
  std::string text_;
};

}  // namespace

EventStream::EventStream(std::ostream& out, Clock& clock) : out_(out), clock_(clock) {
  observer_.onStepStart = [this](int step, int total, std::string_view title) {
    emit(EventLine("step")
             .number("step", static_cast<uint64_t>(step))
             .number("of", static_cast<uint64_t>(total))
             .text("title", title)
             .take());
  };
  observer_.onCheck = [this](int step, std::string_view level, std::string_view text,
                             std::string_view detail) {
    EventLine ev("check");
    ev.number("step", static_cast<uint64_t>(step)).text("level", level).text("text", text);
    if (!detail.empty()) {
      ev.text("detail", detail);
    }
    emit(ev.take());
  };
  observer_.onUpload = [this](uint64_t sent, uint64_t total) {
    // The first upload event after a new app always passes. After that, a repeated count is
    // dropped, and so is a partial count within 100 ms of the last event; the final count, where
    // sent equals total, passes unless it repeats. For example, with reports 10 ms apart, 500/1000
    // is dropped but 1000/1000 is written.
    auto now = clock_.now();
    // The transfer reports the same count more than once; a repeat tells nothing new.
    if (uploadSeen_ &&
        (sent == lastSent_ || (sent < total && now - lastUpload_ < kUploadEventGap))) {
      return;
    }
    uploadSeen_ = true;
    lastUpload_ = now;
    lastSent_ = sent;
    emit(EventLine("upload").number("sent", sent).number("total", total).take());
  };
  observer_.onBuildLog = [this](std::string_view line) {
    emit(EventLine("build_log").text("line", line).take());
  };
  observer_.onAppLog = [this](std::string_view line) {
    emit(EventLine("app_log").text("line", line).take());
  };
  observer_.onLiveURL = [this](std::string_view url) {
    emit(EventLine("url").text("url", url).take());
  };
  // Writes no event. A new app resets the upload sequence, so its first upload event is never
  // dropped as a repeat, and the app is tagged onto every later event.
  observer_.onApp = [this](std::string_view app) {
    app_ = std::string(app);
    uploadSeen_ = false;
  };
  observer_.onEnd = [this](const RunEnd& end) { result(end); };
}

void EventStream::result(const RunEnd& end) {
  EventLine ev("result");
  ev.text("outcome", outcomeName(end.outcome))
      .raw("ok", end.ok ? "true" : "false")
      .raw("exit_code", std::to_string(end.exitCode))
      .text("app_id", end.appID)
      .text("name", end.name)
      .text("url", end.url)
      .text("error", end.error)
      .text("next", end.next);
  // A missing cause is written as JSON null rather than an empty string, unlike the other text
  // fields.
  if (end.cause.empty()) {
    ev.raw("cause", "null");
  } else {
    ev.text("cause", end.cause);
  }
  // Only a result with no app set counts as the run's own end. Per-app results in a run over
  // several apps leave finished_ false, so finish() may still write one.
  if (app_.empty()) {
    finished_ = true;
  }
  emit(ev.take());
}

void EventStream::emit(std::string line) {
  if (!app_.empty()) {
    line += ",\"app\":";
    appendJsonString(line, app_);
  }
  auto now = clock_.now();
  auto second = std::chrono::floor<std::chrono::seconds>(now);
  // The date and time to the second are formatted once per second and reused, and only the
  // milliseconds are added each time.
  if (second != timeSecond_ || timePrefix_.empty()) {
    timeSecond_ = second;
    std::string full = eventTime(now);
    // Drops the last four characters, the milliseconds and the Z, so the prefix ends with the
    // seconds and the dot.
    timePrefix_ = full.substr(0, full.size() - 4);
  }
  // Milliseconds within the current second, 0 to 999, matching the cached prefix.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - second).count();
  // Closes the object opened by EventLine and ends the line.
  line += fmt::format(",\"time\":\"{}{:03}Z\"}}\n", timePrefix_, ms);
  // One write per event, so a reader never sees half a line.
  out_ << line << std::flush;
}

namespace {

// Colour follows the stream the report goes to now.
Colours reportColours(const Env& env) {
  // Colour is off under -json, when stderr is not a terminal, or when NO_COLOR is set to anything
  // non-empty.
  bool on = !env.options.jsonOutput && env.term.stderrIsTerminal && env.getenv("NO_COLOR").empty();
  return on ? Colours::on() : Colours::off();
}

}  // namespace

// Under -json the human report goes to discard_, a stream without a buffer that writes nothing.
// stdoutIsTerminal follows stderr because the run's out now is stderr. The inner Env shares the
// outer services but not its terminal.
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
  // Points into stream_, which is a member beside run_ and so lives as long as it.
  run_.observer = &stream_.observer();
}

Env& runEnvFor(Env& outer, bool events, std::optional<EventsRun>& slot) {
  if (!events) {
    return outer;
  }
  // The run lives in the caller's slot, so the returned Env stays valid as long as the slot does.
  slot.emplace(outer);
  return slot->env();
}

void EventsRun::finish(const Status& err) {
  // The run already wrote its own closing result.
  if (stream_.finished()) {
    return;
  }
  int code = exitCodeFor(err);
  // With no result of its own, a run that ended without error is reported as detached, and one
  // with an error as failed. The exit code and remedy both derive from the error.
  stream_.result(RunEnd{.outcome = err ? Outcome::Failed : Outcome::Detached,
                        .ok = !err,
                        .exitCode = code,
                        .error = err ? err->text() : "",
                        .next = remedyFor(code)});
}

}  // namespace vorlik
