#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlik {

// Trims ASCII and Unicode white space from both ends.
std::string trimSpace(std::string_view s);
// The same, as a view into `s`.
std::string_view trimSpaceView(std::string_view s);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// Splits at every occurrence of `sep`.
std::vector<std::string> split(std::string_view s, char sep);
// Splits at runs of white space, dropping empty pieces.
std::vector<std::string> fields(std::string_view s);

// The value of a hexadecimal digit, or -1.
int hexDigitValue(char c);

// Decodes the code point at s[i]; `len` receives its byte length. An invalid
// or cut-short sequence (overlong forms, surrogates, values past U+10FFFF)
// reads as U+FFFD with length 1.
uint32_t decodeCodePoint(std::string_view s, size_t i, size_t& len);

// Length of the valid multi-byte UTF-8 sequence starting at s[i] (overlong
// forms, surrogates and code points above U+10FFFF are invalid), or 0 for an
// invalid sequence or a single ASCII byte.
size_t utf8SequenceLength(std::string_view s, size_t i);

// Number of Unicode code points (invalid bytes count one each).
size_t codePointCount(std::string_view s);
// `s` padded on the right with blanks to `width` code points; never cut.
std::string padRight(std::string_view s, size_t width);

// A double-quoted string with escapes, as %q prints it.
std::string quote(std::string_view s);

// `s` made inert for a terminal: C0 controls (tab kept, line feed too when `keepNewlines`) and
// DEL as `\x1b`-style escapes, C1 controls as `\u009b`-style escapes, bytes that are no valid
// UTF-8 as `\xff`; everything else unchanged. The result holds no control characters, so
// applying it twice changes nothing.
std::string visibleText(std::string_view s, bool keepNewlines = false);
// True when visibleText would change `s` (with line feeds kept).
bool needsVisibleText(std::string_view s, bool keepNewlines = false);

// A log line with its colours (`ESC [ digits;… m`) kept and every other control sequence
// (titles, cursor moves, clearing, strings) and control character (bell, a carriage return not
// before a line feed, C1 controls) dropped; tab and line feed kept, bytes that are no valid
// UTF-8 shown as `\xff`. A sequence cut off at the end is dropped whole, so pieces cleaned one
// by one never join into a live sequence.
std::string keepSgrOnly(std::string_view s);
// keepSgrOnly without the colours: the text alone, for a reader that is no terminal.
std::string plainLogText(std::string_view s);

// Lower-case slug: letters and digits kept, runs of space, "-" and "_" as one "-".
std::string slugify(std::string_view text);

// Greedy word wrap at `width` bytes; each paragraph gives at least one line.
std::vector<std::string> wrap(std::string_view text, size_t width);

// A byte count for people: "512 B", "12 KB", "3.4 MB", "1.0 GB" (multiples of 1024).
std::string humanSize(uint64_t n);

// A duration as hours, minutes and seconds, such as "20m0s" or "1.5s".
std::string formatDuration(std::chrono::nanoseconds d);
// Reads a duration as the platform writes one: an optional sign, then one or more decimal
// numbers each with a unit ("ns", "us", "µs", "ms", "s", "m", "h"), such as "90s", "1h30m" or
// "1.5m"; "0" alone is zero. Empty for anything else, or a value beyond about 292 years.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

// A text of several lines (an error page, a message with line breaks) as one line of an error:
// each line break with the blanks around it becomes one blank, the ends are trimmed, and blanks
// within a line stay as sent. A text without line breaks is kept exactly as it is.
std::string oneLine(std::string_view s);

}  // namespace vorlik
