/*
 * Builds the HTML pages the devplane serves. htmlPage wraps the caller's markup in one shared dark
 * card layout with inline styles, so a page needs no other file to load. badGatewayPage gives a
 * fixed error body for when an app cannot be reached.
 */
#include "devplane/pages.h"

#include "devplane/util.h"

namespace vorlik::devplane {

// The title is escaped and appears twice, in <title> and in the <h1>. The body goes in as it is,
// so the caller must escape any text inside it.
std::string htmlPage(std::string_view title, std::string_view body) {
  std::string page = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>";
  page += htmlEscape(title);
  page +=
      "</title><style>"
      "html,body{height:100%;margin:0}"
      "body{background:#0e0e0d;color:#f2f1e8;display:grid;place-items:center;"
      "font:400 15px/1.6 ui-sans-serif,system-ui,sans-serif}"
      ".card{max-width:460px;padding:40px 28px;text-align:center}"
      "h1{font:400 22px/1.2 Georgia,serif;letter-spacing:-.02em;margin:0 0 10px}"
      "p{color:#9d9c92;font-size:14px;margin:0 0 14px}"
      "code{font:400 12.5px ui-monospace,monospace;color:#D4A27F}"
      "input{font:16px ui-monospace,monospace;padding:8px;width:12em;text-align:center;"
      "background:#1b1b19;color:#f2f1e8;border:1px solid #444;border-radius:6px}"
      "button{font:15px ui-sans-serif,system-ui,sans-serif;padding:8px 18px;margin:12px 6px 0;"
      "border-radius:6px;border:0;background:#C7FB76;color:#0e0e0d;cursor:pointer}"
      "button.secondary{background:#333;color:#f2f1e8}"
      "a{color:#C7FB76}"
      "</style></head>\n<body><div class=\"card\"><h1>";
  page += htmlEscape(title);
  page += "</h1>";
  page += body;
  page += "</div></body></html>\n";
  return page;
}

// A constant page with CRLF line ends and nothing taken from the request. The caller sets the 502
// status itself.
std::string badGatewayPage() {
  return "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
         "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>devplane ingress</center>\r\n"
         "</body>\r\n</html>\r\n";
}

}  // namespace vorlik::devplane
