/*
 * Splits a polled log into lines and works out which lines of the latest poll are new by comparing
 * its line count with the count already printed.
 */
#include "apps/log_lines.h"

#include "util/text.h"

namespace vorlik {

std::vector<std::string> logLines(std::string_view log) {
  if (trimSpaceView(log).empty()) {
    return {};
  }
  while (!log.empty() && log.back() == '\n') {
    log.remove_suffix(1);
  }
  return split(log, '\n');
}

NewLines newLines(size_t lineCount, size_t shown) {
  if (lineCount < shown) {
    return {lineCount, true};
  }
  return {shown, false};
}

}  // namespace vorlik
