#pragma once

#include <string>

#include "devplane/exchange.h"

namespace vorlik::devplane {

// GET /api/v1/auth/me: the one account.
void me(Exchange& x);
// POST /api/v1/auth/device/code: a fresh device code and the code a person types.
void deviceCode(Exchange& x);
// POST /api/v1/auth/device/token: the token once the code is approved, else why not yet.
void deviceToken(Exchange& x);
// GET /login?secret=…: the printed one-time address; lets this browser approve sign-ins.
void loginPage(Exchange& x);
// GET /device: the page where a person types the terminal's code.
void devicePage(Exchange& x);
// POST /device: approves or declines a code.
void deviceDecide(Exchange& x);
// GET /cli/auth: the console page that asks to hand the token to a terminal.
void consolePage(Exchange& x);
// POST /cli/auth: sends the browser back to the terminal's callback, with the token on approval.
void consoleDecide(Exchange& x);

// True when `url` is a plain-HTTP address on this machine's loopback interface.
bool loopbackCallback(const std::string& url);

}  // namespace vorlik::devplane
