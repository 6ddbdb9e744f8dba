#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "util/json.h"

namespace vorlik {

// Whether outside text bound for standard output must be made inert: it is a terminal, whatever
// -json says. Output to anything else stays byte for byte.
bool outIsScreen(const Env& env);
// Outside text for standard output: control characters shown visibly on a screen, unchanged
// otherwise. Line feeds are escaped too unless `keepNewlines`.
std::string shownOut(const Env& env, std::string_view text, bool keepNewlines = false);
// The same for standard error, whenever it is a terminal (errors are for people even under -json).
std::string shownErr(const Env& env, std::string_view text, bool keepNewlines = false);
// A build or container log line for standard output: on a screen only its colours survive.
std::string shownLogLine(const Env& env, std::string_view line);

// True when the colour strings are empty or -json is on.
bool colourOff(const Env& env);
// One table cell or summary value, coloured by what it looks like; shown as shownOut shows it.
std::string paintValue(const Env& env, std::string_view text);
std::string paintDim(const Env& env, std::string_view text);
// The public URL: bold cyan, shown as shownOut shows it.
std::string paintURL(const Env& env, std::string_view text);
// A container log line: cleaned as shownLogLine cleans it, then a dim timestamp, red or yellow
// by level word.
std::string paintLogLine(const Env& env, std::string_view line);

// How a line of a step report went.
enum class StepLevel { Ok, Fixed, Warn, Fail, Note };

// The level's word in JSON reports: "ok", "fixed", "warn", "fail" or "note".
std::string_view levelName(StepLevel level);

// One recorded line of a step report.
struct Entry {
  std::string Step;
  StepLevel Level = StepLevel::Ok;
  std::string Text;
  std::string Detail;  // left out of JSON when empty
};

// The entry as its JSON record (fields in order, detail left out when empty).
OrderedJson entryJson(const Entry& e);

// The numbered step report of a guided command. Prints nothing under -json
// but records every line.
class Stepper {
 public:
  Stepper(Env& env, int total) : total(total), env_(env) {}

  // Starts the next step.
  void step(std::string_view title);
  // A line of the current step, with the explanation under it (wrapped at 66) when `detail` is
  // not empty; an observer hears the line and its explanation together.
  void ok(std::string_view text, std::string_view detail = {}) {
    line(StepLevel::Ok, env_.colours().green, "✓", text, detail);
  }
  void did(std::string_view text, std::string_view detail = {}) {
    line(StepLevel::Fixed, env_.colours().cyan, "→", text, detail);
  }
  void warn(std::string_view text, std::string_view detail = {}) {
    line(StepLevel::Warn, env_.colours().yellow, "!", text, detail);
  }
  void bad(std::string_view text, std::string_view detail = {}) {
    line(StepLevel::Fail, env_.colours().red, "✗", text, detail);
  }
  void note(std::string_view text, std::string_view detail = {}) {
    line(StepLevel::Note, env_.colours().dim, "·", text, detail);
  }
  // Attaches an explanation to the last recorded line and prints it wrapped at 66. An observer
  // does not hear it: pass the explanation with the line instead.
  void detail(std::string_view text);
  // Appends an entry with the current step title.
  void record(StepLevel level, std::string_view text);

  int n = 0;
  int total;
  std::string title;
  std::vector<Entry> entries;

 private:
  void line(StepLevel level, const std::string& colour, std::string_view marker,
            std::string_view text, std::string_view detail);
  void printDetail(std::string_view text);
  Env& env_;
};

// Whether a person can answer: stdin is a terminal and neither -y nor -json.
bool interactive(const Env& env);
// An optional offer; declined silently when nobody can answer.
bool ask(Env& env, std::string_view question, bool defaultYes);
// The confirmation before deleting something; -y proceeds, no terminal refuses.
bool confirmDestroy(Env& env, std::string_view question);

}  // namespace vorlik
