/*
 * Runs the guided checks that come before a deploy, and the doctor command that runs the same
 * checks without uploading. runPreflight prints a heading, checks the account, fetches the linked
 * app and reports its last build, then runs five project checks in a fixed order on one shared
 * Preflight. Any check may ask a question, rewrite a project file, update fields of p, or PATCH
 * the app, and later checks read what earlier ones left behind. Each check records its lines on a
 * Stepper, and the first check to return an error ends the run. The doctor functions turn a run
 * into a DoctorReport, count failures per step, and print either a JSON document or a plain
 * verdict.
 */
#include "deploy/preflight.h"

#include <sys/stat.h>

#include <filesystem>
#include <ostream>

#include "auth/browser_login.h"
#include "core/client.h"
#include "core/config.h"
#include "core/exit_codes.h"
#include "core/settings.h"
#include "core/terminal.h"
#include "deploy/checks.h"
#include "deploy/env_check.h"
#include "deploy/ignore.h"
#include "deploy/stack.h"
#include "util/fs.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/url.h"
#include "watch/causes.h"

namespace vorlik {
namespace {

// The port taken when the Dockerfile's own reads as zero.
constexpr int kAssumedPort = 8080;

// Comma-separated list: {"a", "b"} gives "a, b", and an empty list gives "".
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) {
      out += ", ";
    }
    out += n;
  }
  return out;
}

// The URL the account step names: the configuration in force, empty when there is none.
std::string configuredURL(Env& env) {
  // When no global configuration can be loaded this returns "", so the messages in checkAccount
  // end with an empty URL.
  auto cfg = ensureGlobalConfig(env);
  return cfg ? cfg->APIURL : std::string();
}

}  // namespace

// The extra step is "Last deploy", which runPreflight records only for a linked directory. The
// total is fixed when the stepper is built, so a link cleared later still counts 11.
int preflightTotal(const ProjectConfig& cfg) {
  return cfg.AppID.empty() ? 10 : 11;
}

Stepper newPreflightStepper(Env& env, const Preflight& p) {
  return Stepper(env, preflightTotal(p.cfg));
}

Status checkAccount(Env& env, Stepper& steps) {
  steps.step("Account");
  auto who = identify(env);
  if (who) {
    steps.ok(who->Email.empty() ? std::string("signed in") : "signed in as " + who->Email);
    return std::nullopt;
  }
  const Error& err = who.error();
  std::string url = configuredURL(env);
  // Only a refused or missing token offers a sign-in; declining it fails with the not-signed-in
  // code.
  if (err.is(errNotSignedIn)) {
    steps.bad(
        "not signed in to " + url,
        "Your token is missing or no longer valid. Signing in opens a browser and writes a fresh "
        "token to ~/.vorlik/config.");
    if (!ask(env, "Sign in now?", true)) {
      return fail(ExitCode::NotSignedIn, Error("not signed in — run `vorlik login`"));
    }
    // Any login error ends the check with that error.
    if (auto loginErr = runLogin(env, "")) {
      return loginErr;
    }
    // The next requests must carry the new token.
    env.configInForce.reset();
    // The step is marked ok without calling identify again.
    steps.ok("signed in");
    return std::nullopt;
  }
  // No answer at all is fatal, because nothing after this step can reach the control plane.
  if (err.is(errUnreachable)) {
    steps.bad(
        "cannot reach " + url,
        "The control plane did not answer. If that URL is wrong, fix it in ~/.vorlik/config, or "
        "run `vorlik login -api " +
            defaultControlPlaneURL(env) + "`.");
    return fail(ExitCode::Unreachable, Error("control plane unreachable at " + redactURL(url)));
  }
  // Any other error from identify is a warning only, and the run goes on.
  steps.warn(
      "could not confirm who you are signed in as",
      "The control plane answered with an error rather than refusing the token, so the token is "
      "probably fine. Carrying on: " +
          err.text());
  return std::nullopt;
}

// Dereferences p.app, so it is called only after fetchApp has succeeded. It always returns
// success. A status other than "failed", "success", "building" or "" records only the step
// heading.
Status checkPreviousBuild(Env&, Stepper& steps, Preflight& p) {
  steps.step("Last deploy");
  const RemoteApp& app = *p.app;
  const std::string& status = app.LastBuildStatus;
  if (status == "failed") {
    // The log and the image URL are joined into one text so that explainBuildFailure can match on
    // either of them.
    auto c = explainBuildFailure(app.LastBuildLog + " " + app.ImageURL);
    steps.bad("last build failed", c ? c->why : "");
    steps.note("this deploy replaces it — the app will be built from this directory");
  } else if (status == "success" || status.empty()) {
    if (!app.ImageURL.empty()) {
      steps.ok("running " + app.ImageURL);
    } else {
      steps.note("never deployed");
    }
  } else if (status == "building") {
    steps.warn("a build is already running for this app",
               "Deploying now queues another one behind it.");
  }
  return std::nullopt;
}

Status checkBuildContext(Env&, Stepper& steps, Preflight& p) {
  steps.step("Build context");
  auto outcome = settleBuildContext(p);
  // A Dockerfile that could not be read leaves the stack unset: nothing was detected.
  bool wrote = outcome ? *outcome == BuildContextOutcome::Wrote : !p.stack.empty();
  // If writing the template fails, outcome holds an error but p.stack is already set, so this
  // warning still names the detected stack before the error is returned. A Dockerfile that could
  // not be read leaves the stack empty, so nothing is printed.
  if (wrote) {
    steps.warn("no Dockerfile here — detected a " + p.stack + " project");
  }
  if (!outcome) {
    return outcome.error();
  }
  switch (*outcome) {
    case BuildContextOutcome::Wrote:
      // Under a dry run nothing was written, but settleBuildContext has still added "Dockerfile"
      // to p.wrote.
      if (p.dryRun) {
        steps.note("would write a Dockerfile for " + p.stack + " (listens on " +
                   std::to_string(p.port) + ")");
        break;
      }
      steps.did(
          "wrote a Dockerfile for " + p.stack + " (listens on " + std::to_string(p.port) + ")",
          "It is a normal file — read it, edit it, commit it. Delete it and this step will write "
          "it again.");
      break;
    case BuildContextOutcome::FoundExpose:
      steps.ok("Dockerfile found, EXPOSE " + std::to_string(p.port));
      break;
    case BuildContextOutcome::FoundNoExpose:
      steps.ok("Dockerfile found");
      steps.warn("it has no EXPOSE line, so the port has to be guessed");
      break;
  }
  return std::nullopt;
}

namespace {

// Names what makes a large context large, on screen and for a refused upload.
void noteLargestEntries(Stepper& steps, Preflight& p, const IgnoreRulesOutcome& outcome) {
  // The threshold is compared against the size that will actually be uploaded: after exclusions
  // when rules were found, otherwise the full size. p.largest is kept so that a refused upload can
  // name the heavy entries later.
  uint64_t size = outcome.found.empty() ? outcome.before : outcome.after;
  if (size <= kLargeContext || outcome.largest.empty()) {
    return;
  }
  p.largest = largestEntriesText(outcome.largest);
  steps.note("largest: " + p.largest);
}

}  // namespace

Status checkIgnoreRules(Env&, Stepper& steps, Preflight& p) {
  steps.step("Upload size");
  auto outcome = settleIgnoreRules(p);
  if (!outcome) {
    return outcome.error();
  }
  // An existing .dockerignore is left alone, and only the context size is reported.
  if (outcome->present) {
    steps.ok(".dockerignore present — context is " + humanSize(outcome->before));
  } else if (outcome->found.empty()) {
    steps.ok("context is " + humanSize(outcome->before));
  } else if (p.dryRun) {
    steps.note("would write .dockerignore (" + joinNames(outcome->found) + ") — context " +
               humanSize(outcome->before) + " → " + humanSize(outcome->after));
  } else {
    steps.did(
        "wrote .dockerignore (" + joinNames(outcome->found) + ") — context " +
            humanSize(outcome->before) + " → " + humanSize(outcome->after),
        "Local secrets are excluded too: .env files stay on your machine. Push them with `vorlik "
        "env KEY=value` instead.");
  }
  noteLargestEntries(steps, p, *outcome);
  return std::nullopt;
}

Status checkPort(Env& env, Stepper& steps, Preflight& p) {
  steps.step("Port");
  std::optional<int64_t> appPort;
  if (p.app) {
    appPort = p.app->Port;
  }
  // The Dockerfile's port (p.port) is compared with the port the linked app is set to, if there is
  // a linked app.
  switch (comparePorts(p.port, appPort)) {
    case PortVerdict::Unknown:
      // The assumed port is stored in p, so later steps and the deploy use 8080.
      p.port = kAssumedPort;
      steps.warn(
          "could not tell which port the app listens on; assuming " + std::to_string(kAssumedPort),
          "Add an EXPOSE line to your Dockerfile to make this exact.");
      return std::nullopt;
    case PortVerdict::NoApp:
      steps.ok("traffic will go to " + std::to_string(p.port));
      return std::nullopt;
    case PortVerdict::Matches:
      steps.ok("traffic goes to " + std::to_string(p.port));
      return std::nullopt;
    case PortVerdict::Mismatch:
      break;
  }
  steps.warn(
      "app is set to port " + std::to_string(p.app->Port) + ", but the image listens on " +
          std::to_string(p.port),
      "Traffic would be sent to a port nothing is listening on, so the URL returns 502 even though "
      "the container is running fine.");
  // Declining leaves both ports as they are, and the step still succeeds.
  if (!ask(env, "Change the app to port " + std::to_string(p.port) + "?", true)) {
    steps.note("left at " + std::to_string(p.app->Port));
    return std::nullopt;
  }
  Json body = {{"port", p.port}};
  auto path = appPath(p.app->ID);
  if (!path) {
    return wrap("set port", path.error());
  }
  auto r = call(env, "PATCH", *path, &body);
  if (r.error) {
    return wrap("set port", *r.error);
  }
  // Updates the local copy so that later steps and the deploy see the new port without fetching
  // the app again.
  p.app->Port = p.port;
  steps.did("app now points at " + std::to_string(p.port));
  return std::nullopt;
}

Status checkDockerfileTraps(Env& env, Stepper& steps, Preflight& p) {
  steps.step("Dockerfile");
  if (p.dockerfile.empty()) {
    steps.note("nothing to check");
    return std::nullopt;
  }
  bool clean = true;
  // The step fails only when both are true, i.e. an npm ci line with no guard and no lockfile
  // under p.root.
  if (unguardedNpmCI(p.dockerfile) && lockfileMissing(p.root)) {
    clean = false;
    steps.bad("`npm ci` with no package-lock.json in this directory",
              "npm ci exits immediately when there is no lockfile. The build will fail on that "
              "line.");
    // Under a dry run the question is never asked, so the else branch notes that the Dockerfile is
    // left unchanged.
    if (!p.dryRun &&
        ask(env, "Make it fall back to `npm install` when the lockfile is missing?", true)) {
      std::string fixed = guardNpmCI(p.dockerfile);
      // The whole Dockerfile is rewritten. p.dockerfile is then replaced, so the COPY check below
      // and the upload use the guarded text.
      if (auto err = writeFileAtomic(p.root + "/Dockerfile", fixed, 0644)) {
        return err;
      }
      p.dockerfile = std::move(fixed);
      steps.did("Dockerfile updated");
    } else {
      steps.note("left as is — expect the build to fail here");
    }
  }
  // .dockerignore is read from disk here, after checkIgnoreRules has run. Each excluded COPY
  // source adds its own warning and marks the step as not clean.
  for (const std::string& source : excludedCopySources(p.dockerfile, loadDockerignore(p.root))) {
    steps.warn("COPY " + source + ", but .dockerignore excludes it",
               "The build will fail with \"no source files were specified\". Remove that line from "
               ".dockerignore, or drop the COPY.");
    clean = false;
  }
  if (clean) {
    steps.ok("nothing obviously wrong");
  }
  return std::nullopt;
}

Status checkEnv(Env& env, Stepper& steps, Preflight& p) {
  steps.step("Environment");
  auto local = readDotEnv(p.root + "/.env");
  // When the read fails but lstat finds an entry, the file is there and unusable, so the run
  // stops. When lstat also fails, there is no .env, and execution falls through to the summary at
  // the end.
  if (struct stat st; !local && ::lstat((p.root + "/.env").c_str(), &st) == 0) {
    // There, but not readable as a file (a FIFO, a device): say so.
    return local.error();
  }
  if (local && !local->empty()) {
    // With no app there is nothing to compare against, so the local names are only counted.
    if (!p.app) {
      steps.warn(
          "found .env with " + std::to_string(local->size()) +
              " variable(s); the app does not exist yet",
          "Deploy first, then run `vorlik env KEY=value` — or re-run deploy and this step will "
          "offer to push them.");
      return std::nullopt;
    }
    const EnvVars& appEnv = p.app->Env;
    std::vector<std::string> missing = missingEnvNames(*local, appEnv);
    if (missing.empty()) {
      steps.ok("all " + std::to_string(local->size()) +
               " local variable(s) already set on the app");
      return std::nullopt;
    }
    steps.warn(
        std::to_string(missing.size()) +
            " variable(s) in .env are not set on the app: " + joinNames(missing),
        "The container will start without them. Values are sent to the control plane and stored "
        "against the app.");
    // The default answer is no, because pushing sends the values off this machine.
    if (!ask(env, "Push them now?", false)) {
      steps.note("skipped — the app keeps its current environment");
      return std::nullopt;
    }
    // The PATCH body is built from the combined set. On success p.app->Env takes that set, so
    // later steps see the pushed names.
    EnvVars complete = completeEnv(appEnv, *local, missing);
    Json body = envPatchBody(complete);
    auto path = appPath(p.app->ID);
    if (!path) {
      return wrap("set env", path.error());
    }
    auto r = call(env, "PATCH", *path, &body);
    if (r.error) {
      return wrap("set env", *r.error);
    }
    p.app->Env = std::move(complete);
    steps.did("pushed " + joinNames(missing));
    return std::nullopt;
  }
  // Reached when there is no .env or it is empty.
  if (p.app && !p.app->Env.empty()) {
    steps.ok(std::to_string(p.app->Env.size()) + " variable(s) set on the app");
  } else {
    steps.ok("nothing to set");
  }
  return std::nullopt;
}

Status runPreflight(Env& env, Stepper& steps, Preflight& p, std::string_view name) {
  const Colours& c = env.colours();
  // Under JSON output the heading is left out so that stdout carries only the document.
  if (!env.options.jsonOutput) {
    env.term.out << "\n"
                 << c.bold << "Deploying " << shownOut(env, name) << c.reset << " " << c.dim
                 << "from " << shownOut(env, p.root) << c.reset << "\n";
  }
  if (auto err = checkAccount(env, steps)) {
    return err;
  }
  // p.cfg refers to the caller's record. Clearing AppID here is what makes the deploy create a new
  // app and relink.
  if (!p.cfg.AppID.empty()) {
    auto app = fetchApp(env, p.cfg.AppID);
    if (!app) {
      // A lookup that failed for any reason is treated as a deleted app: the deploy relinks.
      steps.step("Last deploy");
      steps.warn(
          "this directory is linked to " + p.cfg.AppID + ", which the API does not know about",
          "Deploying will create a fresh app and relink .vorlik/config.json.");
      p.cfg.AppID.clear();
    } else {
      p.app = std::move(*app);
      // Its status is ignored because this check never fails.
      checkPreviousBuild(env, steps, p);
    }
  }
  // The order matters: checkBuildContext sets p.dockerfile and p.port, which checkPort and
  // checkDockerfileTraps read.
  for (auto check :
       {checkBuildContext, checkIgnoreRules, checkPort, checkDockerfileTraps, checkEnv}) {
    if (auto err = check(env, steps, p)) {
      return err;
    }
  }
  if (!p.wrote.empty() && !env.options.jsonOutput) {
    env.term.out << "\n      " << c.dim << "wrote " << joinNames(p.wrote)
                 << " — review and commit them" << c.reset << "\n";
  }
  return std::nullopt;
}

int countFailures(const Stepper& steps) {
  int n = 0;
  for (const Entry& e : steps.entries) {
    if (e.Level == StepLevel::Fail) {
      ++n;
    }
  }
  return n;
}

// Entries are grouped by runs of the same step name, and a Fixed entry cancels one open failure of
// its own run. For example, [A fail, A fixed, B fail] gives 1. A Fixed with no open failure does
// not push the count below zero.
int countUnfixedFailures(const Stepper& steps) {
  int n = 0;
  // Failures of the current step not yet answered by a fix after them.
  int open = 0;
  const std::string* step = nullptr;
  for (const Entry& e : steps.entries) {
    if (step == nullptr || e.Step != *step) {
      n += open;
      open = 0;
      step = &e.Step;
    }
    if (e.Level == StepLevel::Fail) {
      ++open;
    } else if (e.Level == StepLevel::Fixed && open > 0) {
      --open;
    }
  }
  return n + open;
}

// With steps null the report has no findings and finished stays false, so failures stay zero.
DoctorReport doctorReportOf(const Stepper* steps, const Status& err) {
  DoctorReport r;
  r.error = err;
  if (steps != nullptr) {
    r.finished = true;
    r.findings = steps->entries;
    r.failures = countFailures(*steps);
    r.unfixedFailures = countUnfixedFailures(*steps);
  }
  return r;
}

// "ok" is false whenever there is an error. Otherwise it follows failures, which also counts
// failures that were later fixed, so a finished run with one fixed failure still gives ok false.
// exit_code appears only with an error, and "next" appears only when there is a remedy.
OrderedJson doctorReportJson(const DoctorReport& r) {
  // Keys are inserted in byte order: error, exit_code, failures, findings, next, ok.
  OrderedJson doc = OrderedJson::object();
  bool ok = !r.error;
  int code = 0;
  if (r.error) {
    code = exitCodeFor(*r.error);
    doc["error"] = r.error->text();
    doc["exit_code"] = code;
  }
  if (r.finished) {
    doc["failures"] = r.failures;
    OrderedJson findings = OrderedJson::array();
    for (const Entry& e : r.findings) {
      findings.push_back(entryJson(e));
    }
    doc["findings"] = std::move(findings);
    ok = r.failures == 0;
  }
  if (r.error) {
    std::string remedy = remedyFor(code);
    if (!remedy.empty()) {
      doc["next"] = remedy;
    }
    ok = false;
  }
  doc["ok"] = ok;
  return doc;
}

Result<DoctorReport> runDoctorChecks(Env& env, const std::string& root, bool dryRun) {
  auto cfg = loadProjectConfig(root);
  if (!cfg) {
    return std::unexpected(cfg.error());
  }
  // An unnamed project is shown under the base name of its directory.
  std::string name = cfg->Name.empty() ? baseName(root) : cfg->Name;
  Preflight p{.root = root, .cfg = *cfg, .dryRun = dryRun};
  Stepper steps = newPreflightStepper(env, p);
  Status err = runPreflight(env, steps, p, name);
  // A run ended by an error keeps none of the recorded findings. The list of written files is
  // copied in both cases.
  DoctorReport r = err ? doctorReportOf(nullptr, err) : doctorReportOf(&steps, std::nullopt);
  r.wrote = p.wrote;
  return r;
}

Status printDoctorReport(Env& env, const DoctorReport& r) {
  // Under JSON output the result is success even for an error or for failures: the outcome is
  // carried by the document.
  if (env.options.jsonOutput) {
    env.term.out << encodeJson(doctorReportJson(r), true) << "\n";
    return std::nullopt;
  }
  if (r.error) {
    return r.error;
  }
  // A run with a failing check is not ready, whatever else went well.
  if (r.unfixedFailures > 0) {
    return fail(ExitCode::NotInShape,
                Error(r.unfixedFailures == 1
                          ? std::string("not ready — 1 check failed")
                          : "not ready — " + std::to_string(r.unfixedFailures) + " checks failed"));
  }
  const Colours& c = env.colours();
  env.term.out << "\n" << c.green << "Ready." << c.reset << " Run `vorlik deploy` to ship it.\n\n";
  return std::nullopt;
}

Status runDoctorIn(Env& env, const std::string& root) {
  auto report = runDoctorChecks(env, root);
  if (!report) {
    return report.error();
  }
  return printDoctorReport(env, *report);
}

// The project root is the working directory, and failing to resolve it ends the command.
Status runDoctor(Env& env, Args) {
  auto root = env.workingDirectory();
  if (!root) {
    return root.error();
  }
  return runDoctorIn(env, *root);
}

}  // namespace vorlik
