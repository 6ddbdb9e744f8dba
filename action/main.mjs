// The GitHub Action's edge: reads the inputs, installs the pinned program, runs it, and writes
// the step summary, annotations, outputs and the pull request's comment.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { pathToFileURL } from 'node:url';
import {
  COMMENT_MARKER,
  DeployReport,
  annotations,
  deployArgs,
  outputEntry,
  previewAppName,
  readInputs,
  renderComment,
  renderSummary,
  workflowCommand,
} from './report.mjs';

// The action's own release is the program's: the one release string of the repository.
function actionVersion() {
  const cmake = fs.readFileSync(new URL('../CMakeLists.txt', import.meta.url), 'utf8');
  const m = /project\(vorlik VERSION ([0-9.]+)/.exec(cmake);
  if (!m) {
    throw new Error('the action cannot tell its own release');
  }
  return m[1];
}

function log(line) {
  process.stdout.write(line + '\n');
}

function appendFile(variable, text) {
  const file = process.env[variable];
  if (file) {
    fs.appendFileSync(file, text);
  }
}

function setOutputs(values) {
  for (const [name, value] of Object.entries(values)) {
    appendFile('GITHUB_OUTPUT', outputEntry(name, value));
  }
}

// The program: one already on the runner when VORLIK_ACTION_BINARY names it, otherwise the
// pinned release from npm, whose lock on the package's integrity npm checks on install.
function installProgram(version) {
  if (process.env.VORLIK_ACTION_BINARY) {
    return process.env.VORLIK_ACTION_BINARY;
  }
  const prefix = path.join(process.env.RUNNER_TEMP || os.tmpdir(), `vorlik-cli-${version}`);
  const binary = path.join(prefix, 'node_modules', '.bin', 'vorlik');
  if (fs.existsSync(binary)) {
    return binary;
  }
  fs.mkdirSync(prefix, { recursive: true });
  const npm = spawnSync(
    'npm',
    ['install', '--no-save', '--no-audit', '--no-fund', '--ignore-scripts', '--prefix', prefix, `vorlik-cli@${version}`],
    { stdio: ['ignore', 'inherit', 'inherit'] },
  );
  if (npm.status !== 0 || !fs.existsSync(binary)) {
    throw new Error(`could not install vorlik-cli@${version} from npm`);
  }
  return binary;
}

function programEnv(inputs) {
  const env = { ...process.env, VORLIK_SKIP_UPDATE_CHECK: '1', NO_COLOR: '1' };
  for (const key of Object.keys(env)) {
    if (key.startsWith('INPUT_')) {
      delete env[key];
    }
  }
  if (inputs.token) {
    env.VORLIK_API_TOKEN = inputs.token;
  }
  if (inputs.apiUrl) {
    env.VORLIK_API_URL = inputs.apiUrl;
  }
  return env;
}

// Runs the program and answers its exit status and standard output; its standard error (the
// human report) goes to the job's log as it comes.
function runProgram(binary, args, options) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, args, { ...options, stdio: ['ignore', 'pipe', 'inherit'] });
    const lines = [];
    const reader = readline.createInterface({ input: child.stdout });
    reader.on('line', (line) => {
      lines.push(line);
      options.onLine?.(line);
    });
    child.on('error', reject);
    child.on('close', (code, signal) => {
      resolve({ code: code ?? (signal ? 128 + (os.constants.signals[signal] ?? 0) : 1), lines });
    });
  });
}

async function deploy(binary, inputs, name) {
  const report = new DeployReport();
  const { code } = await runProgram(binary, deployArgs(inputs, name), {
    cwd: inputs.path,
    env: programEnv(inputs),
    onLine: (line) => report.addLine(line),
  });
  for (const line of annotations(report, code)) {
    log(line);
  }
  appendFile('GITHUB_STEP_SUMMARY', renderSummary(report, code, name ? `vorlik deploy ${name}` : 'vorlik deploy'));
  setOutputs({
    url: report.url,
    'app-id': report.result?.app_id ?? '',
    outcome: report.outcome,
    'exit-code': code,
  });
  return { report, code };
}

// The control plane's apps of that name, read through the program.
async function findApps(binary, inputs, name) {
  const { code, lines } = await runProgram(binary, ['-json', 'apps', 'list'], {
    cwd: inputs.path,
    env: programEnv(inputs),
  });
  if (code !== 0) {
    throw new Error(`vorlik apps list ended with exit status ${code}`);
  }
  const answer = JSON.parse(lines.join('\n') || '{}');
  const apps = Array.isArray(answer) ? answer : (answer.apps ?? []);
  return apps.filter((a) => a && a.name === name);
}

function pullRequest() {
  const file = process.env.GITHUB_EVENT_PATH;
  if (!file) {
    throw new Error('GITHUB_EVENT_PATH is not set: preview and cleanup run on pull_request events');
  }
  const event = JSON.parse(fs.readFileSync(file, 'utf8'));
  const pr = event.pull_request;
  if (!pr || !Number.isInteger(pr.number)) {
    throw new Error('this workflow event is not a pull request: preview and cleanup run on pull_request events');
  }
  return { number: pr.number, sha: pr.head?.sha ?? process.env.GITHUB_SHA ?? '' };
}

function baseName(inputs) {
  return inputs.app || (process.env.GITHUB_REPOSITORY ?? '').split('/').pop() || path.basename(path.resolve(inputs.path));
}

async function github(inputs, method, route, body) {
  const api = (process.env.GITHUB_API_URL || 'https://api.github.com').replace(/\/+$/, '');
  const response = await fetch(api + route, {
    method,
    headers: {
      Accept: 'application/vnd.github+json',
      Authorization: `Bearer ${inputs.githubToken}`,
      'Content-Type': 'application/json',
      'X-GitHub-Api-Version': '2022-11-28',
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!response.ok) {
    throw new Error(`GitHub answered ${response.status} to ${method} ${route}`);
  }
  return response.status === 204 ? null : response.json();
}

// One comment per pull request, found again by its marker and edited in place.
async function upsertComment(inputs, number, body) {
  if (!inputs.githubToken) {
    log('::warning title=Preview comment::no github-token: the pull request gets no comment');
    return;
  }
  const repo = process.env.GITHUB_REPOSITORY;
  if (!repo || !/^[^/]+\/[^/]+$/.test(repo)) {
    throw new Error('GITHUB_REPOSITORY is not set as owner/name');
  }
  let existing = null;
  for (let page = 1; page <= 20 && !existing; page++) {
    const comments = await github(inputs, 'GET', `/repos/${repo}/issues/${number}/comments?per_page=100&page=${page}`);
    existing = comments.find((c) => typeof c.body === 'string' && c.body.includes(COMMENT_MARKER)) ?? null;
    if (comments.length < 100) {
      break;
    }
  }
  if (existing) {
    await github(inputs, 'PATCH', `/repos/${repo}/issues/comments/${existing.id}`, { body });
  } else {
    await github(inputs, 'POST', `/repos/${repo}/issues/${number}/comments`, { body });
  }
}

// The folder's own link names the team's app: a preview deploys with a link of its own, and
// the folder's link is put back afterwards.
async function withPreviewLink(inputs, link, work) {
  const dir = path.join(inputs.path, '.vorlik');
  const file = path.join(dir, 'config.json');
  const saved = fs.existsSync(file) ? fs.readFileSync(file) : null;
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(file, JSON.stringify(link, null, 2));
  try {
    return await work();
  } finally {
    if (saved === null) {
      fs.rmSync(file, { force: true });
    } else {
      fs.writeFileSync(file, saved);
    }
  }
}

async function preview(binary, inputs) {
  const pr = pullRequest();
  const name = previewAppName(baseName(inputs), pr.number);
  const [app] = await findApps(binary, inputs, name);
  const link = app ? { app_id: String(app.id), name } : { name };
  const { report, code } = await withPreviewLink(inputs, link, () => deploy(binary, inputs, name));
  await upsertComment(inputs, pr.number, renderComment({ report, exitCode: code, app: name, sha: pr.sha }));
  return code;
}

async function cleanup(binary, inputs) {
  const pr = pullRequest();
  const name = previewAppName(baseName(inputs), pr.number);
  const apps = await findApps(binary, inputs, name);
  for (const app of apps) {
    const { code } = await runProgram(binary, ['-y', 'apps', 'delete', String(app.id)], {
      cwd: inputs.path,
      env: programEnv(inputs),
      onLine: (line) => log(line),
    });
    if (code !== 0) {
      throw new Error(`deleting the preview app ${name} ended with exit status ${code}`);
    }
  }
  if (apps.length === 0) {
    log(`The preview app ${name} is already gone.`);
  }
  setOutputs({ 'app-id': apps.map((a) => a.id).join(','), outcome: 'deleted', 'exit-code': 0 });
  appendFile('GITHUB_STEP_SUMMARY', `## vorlik cleanup: ${name}\n\n${apps.length ? 'Removed.' : 'Already gone.'}\n`);
  await upsertComment(inputs, pr.number, renderComment({ app: name, closed: true }));
  return 0;
}

export async function main() {
  let inputs;
  try {
    inputs = readInputs(process.env);
    if (inputs.token) {
      log(`::add-mask::${inputs.token}`);
    }
    if (inputs.githubToken) {
      log(`::add-mask::${inputs.githubToken}`);
    }
    const binary = installProgram(inputs.version || actionVersion());
    if (inputs.mode === 'preview') {
      return await preview(binary, inputs);
    }
    if (inputs.mode === 'cleanup') {
      return await cleanup(binary, inputs);
    }
    return (await deploy(binary, inputs, inputs.app)).code;
  } catch (error) {
    log(workflowCommand('error', { title: 'vorlik action' }, error.message));
    return 1;
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) {
  process.exitCode = await main();
}
