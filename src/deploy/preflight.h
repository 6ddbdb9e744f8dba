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

// What a doctor run found: the error that ended it, or the findings of a finished run.
struct DoctorReport {
  // The check that ended the run early; none when every check ran.
  Status error{};
  // True when every check ran (the findings and counts are set).
  bool finished = false;
  std::vector<Entry> findings{};
  // Lines of level "fail", and those not fixed on the spot.
  int failures = 0;
  int unfixedFailures = 0;
  // Files the run wrote into the project (under a dry run: would have written), in order.
  std::vector<std::string> wrote{};
};

// The report of a run: finished with `steps` when set, else ended by `err`.
DoctorReport doctorReportOf(const Stepper* steps, const Status& err);
// The report as doctor -json prints it: keys in byte order, findings in the order recorded.
OrderedJson doctorReportJson(const DoctorReport& r);
// Runs the checks in `root` without uploading; fails only when the link cannot be read. A
// `dryRun` writes nothing into the project and names what it would write in `wrote`.
Result<DoctorReport> runDoctorChecks(Env& env, const std::string& root, bool dryRun = false);
// Prints the verdict: under -json the document (success), else the run's error, code 6 for
// failing checks, or "Ready.".
Status printDoctorReport(Env& env, const DoctorReport& r);

// How many recorded lines have the level "fail".
int countFailures(const Stepper& steps);
// The failures the plain verdict counts: a "fail" line followed by a "fixed" line in the same
// step was fixed on the spot and does not count.
int countUnfixedFailures(const Stepper& steps);

// Runs the preflight in the working directory without uploading. Under -json
// the outcome is the printed document and the result is success; otherwise a
// run with failing checks fails with code 6.
Status runDoctor(Env& env, Args args = {});
// runDoctor with `root` as the project directory.
Status runDoctorIn(Env& env, const std::string& root);

}  // namespace vorlik
