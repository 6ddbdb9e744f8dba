// apiError and uploadError over arbitrary answers: never a crash, always one line, and an answer
// that cannot be a JSON object reads exactly as a person would read it; the upload's exit code
// follows its status.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/client.h"
#include "core/exit_codes.h"
#include "deploy/upload_error.h"
#include "fuzz_check.h"

using vorlik::fuzz::require;

namespace {

// The statuses people know by name, written out here rather than asked of the program.
const std::map<int, std::string_view> kNames = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

std::string_view nameOf(int status) {
  auto it = kNames.find(status);
  return it == kNames.end() ? std::string_view{} : it->second;
}

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// What a person reads in a plain-ASCII answer: the name of the status for nothing or a long text,
// the text itself when it is one line; else each run of blanks holding a line break becomes one
// blank (none at either end) and blanks within a line stay as sent.
std::string expectedLine(std::string_view body, int status) {
  size_t b = 0;
  size_t e = body.size();
  while (b < e && blank(body[b])) {
    ++b;
  }
  while (e > b && blank(body[e - 1])) {
    --e;
  }
  std::string_view t = body.substr(b, e - b);
  if (t.empty() || t.size() >= 400) {
    return std::string(nameOf(status));
  }
  if (t.find_first_of("\r\n") == std::string_view::npos) {
    return std::string(t);
  }
  auto joins = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::string out;
  size_t i = 0;
  while (i < t.size()) {
    if (!joins(t[i])) {
      out += t[i++];
      continue;
    }
    size_t end = i;
    bool lineBreak = false;
    while (end < t.size() && joins(t[end])) {
      lineBreak = lineBreak || t[end] == '\r' || t[end] == '\n';
      ++end;
    }
    if (!lineBreak) {
      out += t.substr(i, end - i);
    } else if (i != 0 && end != t.size()) {
      out += ' ';
    }
    i = end;
  }
  size_t lead = 0;
  while (lead < out.size() && blank(out[lead])) {
    ++lead;
  }
  size_t tail = out.size();
  while (tail > lead && blank(out[tail - 1])) {
    --tail;
  }
  return out.substr(lead, tail - lead);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  // The first two bytes pick the status (100 to 611), the rest is the answer.
  int status = 100 + (data[0] << 8 | data[1]) % 512;
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::string line = vorlik::apiError(body, status);
  require(line.find_first_of("\r\n") == std::string::npos, "apiError gave several lines");
  // Only a status without a name may leave nothing to say (a page or a long body is not shown).
  require(!line.empty() || nameOf(status).empty(), "apiError gave nothing");
  bool ascii = true;
  for (char c : body) {
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  // Without a "{" the answer is no JSON object, so no message can be taken out of it.
  if (ascii && body.find('{') == std::string_view::npos) {
    require(line == expectedLine(body, status), "apiError misread a plain answer");
  }

  vorlik::Error err = vorlik::uploadError(status, body, size * 1000003ULL, body.substr(0, 40));
  require(!err.text().empty(), "uploadError gave nothing");
  int want = 1;
  if (status == 401 || status == 403) {
    want = 2;
  } else if (status == 413) {
    want = 6;
  } else if (status >= 502 && status <= 504) {
    want = 3;
  }
  require(vorlik::exitCodeFor(err) == want, "upload exit code");
  return 0;
}
