#pragma once

#include "devplane/exchange.h"

namespace vorlik::devplane {

// The app a request's Host names: "<slug>.localhost", with or without a port, gives the slug;
// nullopt for any other host.
std::optional<std::string> appHostSlug(std::string_view host);
// The origin app `slug` is served on: "http://<slug>.localhost:<port>", a site of its own, apart
// from the API and the sign-in pages and from every other app.
std::string appOrigin(const Plane& plane, const std::string& slug);
// Any request on an app's origin: the app's running deployment as a proxy in front of it would
// answer, with one access-log line per request that reaches an app.
void ingress(Exchange& x, const std::string& slug);
// /apps/{slug}/… on the API's origin: sends a browser to the app's own origin.
void redirectToApp(Exchange& x);
// GET /: the landing page listing every app.
void landing(Exchange& x);

}  // namespace vorlik::devplane
