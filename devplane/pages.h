#pragma once

#include <string>
#include <string_view>

namespace vorlik::devplane {

// One HTML page in the devplane's style; `title` is text, `body` is markup.
std::string htmlPage(std::string_view title, std::string_view body);

// The page a proxy answers with when it cannot reach the app (status 502).
std::string badGatewayPage();

}  // namespace vorlik::devplane
