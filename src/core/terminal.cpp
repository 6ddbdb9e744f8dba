/*
 * Renders outside text, coloured values and log lines for the terminal, runs the numbered step
 * report of guided commands, and asks yes/no questions. The shown* helpers decide from the
 * terminal flags in `env.term` whether text is made inert. The paint* helpers also return text
 * unpainted whenever colourOff holds. Stepper keeps the counter `n` and the current `title`:
 * step() advances them, and each line method records an Entry under that title, tells the
 * observer, then prints unless -json is on. ask and confirmDestroy each read one line from
 * `env.term.in` and clear its state afterwards.
 */
#include "core/terminal.h"

#include <array>
#include <istream>
#include <ostream>

#include "core/patterns.h"
#include "util/text.h"

namespace vorlik {

Colours Colours::on() {
  // ANSI SGR sequences; the last one resets every attribute, and colourOff treats an empty reset
  // as colour being off.
  return {"\x1b[1m", "\x1b[2m", "\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[36m", "\x1b[0m"};
}

namespace {

// Matches only at the start of a line: an optional "[", an optional date, then hh:mm:ss with
// optional fraction and zone, e.g. "12:30:05.123Z".
const LazyRegex logTimestamp(
    R"(^\[?(?:\d{4}-\d{2}-\d{2}[T ])?\d{2}:\d{2}:\d{2}(?:[.,]\d+)?(?:Z|[+-]\d{2}:?\d{2})?\]?)");
// Case-insensitive whole words, so "errors" or "warned" do not count.
const LazyRegex logLevel(R"((?i)\b(error|fatal|panic|warn|warning)\b)");

// A value that begins with one of these and has more after it is painted as an identifier.
constexpr std::array<std::string_view, 6> idPrefixes = {"app_", "dpl_", "db_",
                                                        "vol_", "tok_", "proj_"};

bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (s == w) {
      return true;
    }
  }
  return false;
}

std::string painted(const std::string& colour, std::string_view text, const std::string& reset) {
  std::string out = colour;
  out += text;
  out += reset;
  return out;
}

}  // namespace

bool outIsScreen(const Env& env) {
  // -json does not count: a person may be reading machine output on a terminal too.
  return env.term.stdoutIsTerminal;
}

std::string shownOut(const Env& env, std::string_view text, bool keepNewlines) {
  return outIsScreen(env) ? visibleText(text, keepNewlines) : std::string(text);
}

std::string shownErr(const Env& env, std::string_view text, bool keepNewlines) {
  return env.term.stderrIsTerminal ? visibleText(text, keepNewlines) : std::string(text);
}

std::string shownLogLine(const Env& env, std::string_view line) {
  return outIsScreen(env) ? keepSgrOnly(line) : std::string(line);
}

bool colourOff(const Env& env) {
  return env.colours().reset.empty() || env.options.jsonOutput;
}

// Cleaned text is painted by a second call. Precedence is URL, then identifier prefix, then an
// exact status word: "Running" turns green, "not ready" stays plain.
std::string paintValue(const Env& env, std::string_view raw) {
  if (outIsScreen(env) && needsVisibleText(raw)) {
    return paintValue(env, visibleText(raw));
  }
  std::string_view text = raw;
  if (colourOff(env) || text.empty()) {
    return std::string(text);
  }
  const Colours& c = env.colours();
  if (text.starts_with("http://") || text.starts_with("https://")) {
    return painted(c.cyan, text, c.reset);
  }
  for (auto p : idPrefixes) {
    // A bare prefix such as "app_" is left unpainted.
    if (text.starts_with(p) && text.size() > p.size()) {
      return painted(c.cyan, text, c.reset);
    }
  }
  // The whole value is compared case-insensitively, so "CrashLoopBackOff" turns red.
  std::string lower = toLower(text);
  if (oneOf(lower, {"error", "failed", "crashed", "unhealthy", "terminated", "crashloopbackoff"})) {
    return painted(c.red, text, c.reset);
  }
  if (oneOf(lower, {"pending", "stopped", "building", "creating", "degraded", "updating",
                    "restarting", "provisioning"})) {
    return painted(c.yellow, text, c.reset);
  }
  if (oneOf(lower, {"ready", "active", "running", "success", "healthy", "succeeded", "available",
                    "completed"})) {
    return painted(c.green, text, c.reset);
  }
  return std::string(text);
}

std::string paintDim(const Env& env, std::string_view text) {
  if (colourOff(env)) {
    return std::string(text);
  }
  return painted(env.colours().dim, text, env.colours().reset);
}

std::string paintURL(const Env& env, std::string_view raw) {
  std::string text = shownOut(env, raw);
  if (colourOff(env)) {
    return text;
  }
  return painted(env.colours().bold + env.colours().cyan, text, env.colours().reset);
}

std::string paintLogLine(const Env& env, std::string_view raw) {
  if (colourOff(env)) {
    return shownLogLine(env, raw);
  }
  // Cleaning comes first so the timestamp match and its length refer to the shown text.
  std::string cleaned = shownLogLine(env, raw);
  std::string_view line = cleaned;
  const Colours& c = env.colours();
  std::string out;
  std::string_view rest = line;
  re2::StringPiece input(line.data(), line.size());
  re2::StringPiece stamp;
  if (logTimestamp.get().Match(input, 0, input.size(), re2::RE2::ANCHOR_START, &stamp, 1) &&
      !stamp.empty()) {
    out = painted(c.dim, std::string_view(stamp.data(), stamp.size()), c.reset);
    // The stamp is anchored at the start, so its length is the offset of the rest.
    rest = line.substr(stamp.size());
  }
  std::string word;
  // Any level word colours the whole remainder: "12:00:01 WARN disk low" gives a dim stamp, then "
  // WARN disk low" in yellow.
  if (re2::RE2::PartialMatch(re2::StringPiece(rest.data(), rest.size()), logLevel.get(), &word)) {
    std::string w = toLower(word);
    const std::string& colour = (w == "warn" || w == "warning") ? c.yellow : c.red;
    out += painted(colour, rest, c.reset);
  } else {
    out += rest;
  }
  return out;
}

std::string_view levelName(StepLevel level) {
  switch (level) {
    case StepLevel::Ok:
      return "ok";
    case StepLevel::Fixed:
      return "fixed";
    case StepLevel::Warn:
      return "warn";
    case StepLevel::Fail:
      return "fail";
    case StepLevel::Note:
      return "note";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

OrderedJson entryJson(const Entry& e) {
  // Keys stay in insertion order: step, level, text, then detail.
  OrderedJson j;
  j["step"] = e.Step;
  j["level"] = levelName(e.Level);
  j["text"] = e.Text;
  if (!e.Detail.empty()) {
    j["detail"] = e.Detail;
  }
  return j;
}

void Stepper::step(std::string_view t) {
  // Steps are numbered from 1; the observer hears both callbacks with the same number and title.
  ++n;
  title = std::string(t);
  if (env_.observer != nullptr) {
    if (env_.observer->onStep) {
      env_.observer->onStep(n, total, title);
    }
    if (env_.observer->onStepStart) {
      env_.observer->onStepStart(n, total, title);
    }
  }
  if (!env_.options.jsonOutput) {
    const Colours& c = env_.colours();
    env_.term.out << "\n"
                  << c.dim << "[" << n << "/" << total << "]" << c.reset << " " << c.bold
                  << shownOut(env_, title) << c.reset << "\n";
  }
}

void Stepper::record(StepLevel level, std::string_view text) {
  entries.push_back(Entry{title, level, std::string(text), ""});
}

void Stepper::line(StepLevel level, const std::string& colour, std::string_view marker,
                   std::string_view text, std::string_view detail) {
  // The entry is recorded under the current step title, while the observer's onStep receives the
  // line's text rather than the title.
  record(level, text);
  entries.back().Detail = std::string(detail);
  if (env_.observer != nullptr) {
    if (env_.observer->onStep) {
      env_.observer->onStep(n, total, text);
    }
    if (env_.observer->onCheck) {
      env_.observer->onCheck(n, levelName(level), text, detail);
    }
  }
  if (!env_.options.jsonOutput) {
    // Lines are indented six spaces and their details eight, under the step heading.
    env_.term.out << "      " << colour << marker << env_.colours().reset << " "
                  << shownOut(env_, text) << "\n";
  }
  if (!detail.empty()) {
    printDetail(detail);
  }
}

void Stepper::detail(std::string_view text) {
  // Before any line exists the detail is still printed but attached to nothing.
  if (!entries.empty()) {
    entries.back().Detail = std::string(text);
  }
  printDetail(text);
}

void Stepper::printDetail(std::string_view text) {
  if (!env_.options.jsonOutput) {
    const Colours& c = env_.colours();
    // Each wrapped piece is escaped separately for the screen.
    for (const std::string& l : wrap(text, 66)) {
      env_.term.out << "        " << c.dim << shownOut(env_, l) << c.reset << "\n";
    }
  }
}

bool interactive(const Env& env) {
  if (env.options.assumeYes || env.options.jsonOutput) {
    return false;
  }
  return env.term.stdinIsTerminal;
}

bool ask(Env& env, std::string_view question, bool defaultYes) {
  if (!interactive(env)) {
    return false;
  }
  env.term.out << "        " << shownOut(env, question) << " " << (defaultYes ? "[Y/n]" : "[y/N]")
               << " " << std::flush;
  std::string line;
  // A read that ends with an empty line declines and says so; clear() resets the stream state so
  // later prompts can still read.
  bool ended = !std::getline(env.term.in, line);
  env.term.in.clear();
  if (ended && trimSpace(line).empty()) {
    env.term.out << "(no answer — skipping)\n";
    return false;
  }
  std::string answer = toLower(trimSpace(line));
  // An empty answer takes the default; anything but "y" or "yes", such as "n" or "sure", declines.
  if (answer.empty()) {
    return defaultYes;
  }
  return answer == "y" || answer == "yes";
}

bool confirmDestroy(Env& env, std::string_view question) {
  // Unlike ask, -y proceeds even under -json.
  if (env.options.assumeYes) {
    return true;
  }
  // Without a terminal the refusal goes to standard error.
  if (!env.term.stdinIsTerminal) {
    env.term.err << "Refusing to delete without confirmation; pass -y to proceed.\n";
    return false;
  }
  env.term.out << shownOut(env, question) << " [y/N]: " << std::flush;
  std::string line;
  // End of input leaves the answer empty, which declines.
  std::getline(env.term.in, line);
  env.term.in.clear();
  std::string answer = toLower(trimSpace(line));
  return answer == "y" || answer == "yes";
}

}  // namespace vorlik
