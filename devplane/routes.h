#pragma once

// The API's routes by resource, each answering through one Exchange.
#include <string>
#include <vector>

#include "devplane/exchange.h"
#include "resources/catalogue.h"

namespace vorlik::devplane {

// ---- apps (apps_routes.cpp) ----

// /api/v1/apps…; `seg` starts at "apps".
void appRoutes(Exchange& x, const std::vector<std::string>& seg);
// An app as the API shows it, with its newest build's status and log.
OrderedJson appJson(Store& store, const AppRow& app);
// The events up to now: the app's, or every app's for an empty id.
OrderedJson eventList(Store& store, const std::string& appId);
// GET of the audit entries whose resource path begins with `prefix`.
void auditEntries(Exchange& x, const std::string& prefix);

// ---- builds and deployments (build_routes.cpp) ----

// POST …/build: checks and stores an uploaded archive and queues its build.
void upload(Exchange& x, const AppRow& app);
// GET …/build-log: the newest build's number, status and log.
void buildLog(Exchange& x, const AppRow& app);
// GET …/status: the rollout state and replica counts.
void appStatus(Exchange& x, const AppRow& app);
// GET …/deployments: newest first, all but the newest superseded.
void deploymentList(Exchange& x, const AppRow& app);
// GET …/ingress-url: where the app is served, once deployed.
void ingressURL(Exchange& x, const AppRow& app);
// POST …/deploy and …/restart: the newest successful build rolled out again.
void redeploy(Exchange& x, const AppRow& app, const std::string& reason);
// GET …/pods: one pod per replica of the current deployment.
void pods(Exchange& x, const AppRow& app);

// ---- domains and databases (domain_database_routes.cpp) ----

// /api/v1/apps/{id}/domains…; `rest` follows "domains".
void domainRoutes(Exchange& x, const AppRow& app, const std::vector<std::string>& rest);
// POST of a database: its record and made-up credentials.
void createDatabase(Exchange& x, const std::string& kind);
// GET …/credentials of a database.
void credentials(Exchange& x, const std::string& id);

// ---- every other catalogue kind (resource_routes.cpp) ----

// /api/v1/{kind}…: the catalogue kind whose path begins `seg` (without "api/v1"), or 404.
void resourceRoutes(Exchange& x, const std::vector<std::string>& seg);

}  // namespace vorlik::devplane
