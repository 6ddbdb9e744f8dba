#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorlik {

// The lines of a log that grows between polls: trailing line breaks dropped, a log of only
// white space has none. Empty lines inside the log stay.
std::vector<std::string> logLines(std::string_view log);

// What one poll of a growing log has that earlier polls did not.
struct NewLines {
  // Index of the first line to print; equal to the line count when none is new.
  size_t from = 0;
  // The log holds fewer lines than were shown: it was replaced (a restart, another build).
  bool shrank = false;
};

// The new-lines rule of every log that is polled whole (build log, app logs): with `shown`
// lines printed so far, the lines from `shown` on are new. A shorter log is reported as
// shrunk with nothing new; the caller picks its policy (the build watch waits for it to grow
// past `shown`, `logs -f` starts again from its first line).
NewLines newLines(size_t lineCount, size_t shown);

}  // namespace vorlik
