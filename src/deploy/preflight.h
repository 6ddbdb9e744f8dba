#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/terminal.h"
#include "deploy/preflight_state.h"
#include "util/errors.h"
#include "util/json.h"

namespace vorlik {

// Steps of a full deploy: 11 when the link names an app ("Last deploy" joins), else 10.
int preflightTotal(const ProjectConfig& cfg);

// A step report numbered for a full deploy of `p`'s directory.
Stepper newPreflightStepper(Env& env, const Preflight& p);

// Prints the heading and runs the account, last-deploy and five project checks
// on `steps`, which the caller keeps for the steps after them. The first
// failing check ends the run with its error.
Status runPreflight(Env& env, Stepper& steps, Preflight& p, std::string_view name);

// "Account": the identity, offering a browser sign-in when the token is
// refused. Fails with code 2 (declined) or 3 (unreachable); other errors of
// the identity call are reported and let through.
Status checkAccount(Env& env, Stepper& steps);

// "Last deploy" of the linked app `p.app` (which must be set); never fails.
Status checkPreviousBuild(Env& env, Stepper& steps, Preflight& p);

// "Build context": reads the Dockerfile or writes one for the detected stack.
Status checkBuildContext(Env& env, Stepper& steps, Preflight& p);
// "Upload size": writes a .dockerignore when heavy directories exist; reports the context size.
Status checkIgnoreRules(Env& env, Stepper& steps, Preflight& p);
// "Port": offers to point the app at the image's port; fails only when that change fails.
Status checkPort(Env& env, Stepper& steps, Preflight& p);
// "Dockerfile": offers to guard an unguarded npm ci; warns about ignored COPY sources.
Status checkDockerfileTraps(Env& env, Stepper& steps, Preflight& p);
// "Environment": offers to push .env names the app lacks; values are never printed.
Status checkEnv(Env& env, Stepper& steps, Preflight& p);

// The doctor's report: the findings of a finished run (`steps` set) or the
// error of a failed one. Keys in byte order, findings in the order recorded.
OrderedJson doctorReport(const Stepper* steps, const Status& err);
// Prints doctorReport indented by two spaces, with a final line feed.
void emitDoctorJSON(Env& env, const Stepper* steps, const Status& err);

// How many recorded lines have the level "fail".
int countFailures(const Stepper& steps);
// The failures the plain verdict counts: a "fail" line followed by a "fixed" line in the same
// step was fixed on the spot and does not count.
int countUnfixedFailures(const Stepper& steps);

// Runs the preflight in the working directory without uploading. Under -json
// the outcome is the printed document and the result is success; otherwise a
// run with failing checks fails with code 6.
Status runDoctor(Env& env);
// runDoctor with `root` as the project directory.
Status runDoctorIn(Env& env, const std::string& root);

}  // namespace vorlik
