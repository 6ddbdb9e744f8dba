// Build-log line splitting, the new-lines printer and the cause tables.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "support/fake_env.h"
#include "watch/build_watch.h"
#include "watch/causes.h"
#include "watch/log_print.h"

using vorlik::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  // The first byte gives the shown count, 0 to 7, passed to printNewLines; the rest of the input
  // is the log.
  int shown = data[0] % 8;
  std::string_view log(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto lines = vorlik::splitLogLines(log);
  require(!lines.empty(), "no lines");
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    require(lines[i].find('\n') == std::string_view::npos, "a line feed inside a line");
    joined += (i > 0 ? "\n" : "");
    joined += lines[i];
  }
  // The lines must join back to the log without its trailing line feeds, so "a\nb\n\n" keeps
  // "a\nb". On an empty or all-line-feed log, find_last_not_of gives npos, and npos + 1 wraps to
  // 0.
  std::string_view kept = log.substr(0, log.find_last_not_of('\n') + 1);
  if (log.find_first_not_of('\n') == std::string_view::npos) {
    kept = {};
  }
  require(joined == kept, "lines do not join back to the log");

  vorlik::test::FakeEnv f;
  int printed = vorlik::printNewLines(f.env, log, shown);
  // Whatever the shown count, the printed count stays within zero and the number of split lines.
  require(printed >= 0 && printed <= static_cast<int>(lines.size()), "printed count");

  if (auto c = vorlik::explainBuildFailure(log)) {
    require(!c->what.empty(), "a build cause without a diagnosis");
  }
  if (auto c = vorlik::explainRuntimeFailure(log)) {
    require(!c->what.empty(), "a runtime cause without a diagnosis");
  }
  return 0;
}
