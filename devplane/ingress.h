#pragma once

#include "devplane/exchange.h"

namespace vorlik::devplane {

// /apps/{slug}/…: the app's running deployment as a proxy in front of it would answer, with one
// access-log line per request that reaches an app.
void ingress(Exchange& x);
// GET /: the landing page listing every app.
void landing(Exchange& x);

}  // namespace vorlik::devplane
