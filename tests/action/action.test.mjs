// The GitHub Action as a runner runs it: its script with a temporary GITHUB_OUTPUT,
// GITHUB_STEP_SUMMARY and event file, against vorlik-devplane and a loopback stand-in for
// GitHub's REST API that records what it is sent.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import {
  DeployReport,
  annotations,
  codeBlock,
  escapeData,
  escapeMarkdown,
  escapeProperty,
  outputEntry,
  previewAppName,
  readInputs,
  renderSummary,
} from '../../action/report.mjs';

const ROOT = path.resolve(import.meta.dirname, '../..');
const BINARY = process.env.VORLIK_BINARY ?? path.join(ROOT, 'build/vorlik');
const DEVPLANE = process.env.VORLIK_DEVPLANE ?? path.join(ROOT, 'build/vorlik-devplane');

describe('workflow commands and Markdown', () => {
  test('outside text cannot start a workflow command or break out of a property', () => {
    const cases = [
      ['plain', 'plain', 'plain'],
      ['50%', '50%25', '50%25'],
      ['a\nb', 'a%0Ab', 'a%0Ab'],
      ['a\r\n::set-output name=x::y', 'a%0D%0A::set-output name=x::y', 'a%0D%0A%3A%3Aset-output name=x%3A%3Ay'],
      ['%0A', '%250A', '%250A'],
      ['k=v,title=x', 'k=v,title=x', 'k=v%2Ctitle=x'],
    ];
    for (const [input, data, property] of cases) {
      assert.equal(escapeData(input), data, input);
      assert.equal(escapeProperty(input), property, input);
    }
  });

  test('Markdown escaping leaves no link, tag or emphasis to the text', () => {
    const text = '[click](http://evil.example) <img src=x onerror=alert(1)> **bold** `code`\n# heading';
    const escaped = escapeMarkdown(text);
    assert.ok(!/(^|[^\\])\[/.test(escaped), escaped);
    assert.ok(!escaped.includes('<'), escaped);
    assert.ok(!escaped.includes('\n'), escaped);
    assert.ok(!/(^|[^\\])\*/.test(escaped), escaped);
  });

  test('a code block cannot be closed by the lines it holds', () => {
    const block = codeBlock(['ok', '``````', '```text', 'end']);
    const fence = block.split('\n')[0].replace('text', '');
    assert.ok(fence.length > 6, block);
    const body = block.split('\n').slice(1, -1);
    assert.deepEqual(body, ['ok', '``````', '```text', 'end']);
    assert.equal(block.split('\n').at(-1), fence);
  });

  test('an output with a line break is written with a delimiter it does not hold', () => {
    assert.equal(outputEntry('url', 'http://x/'), 'url=http://x/\n');
    const values = [0.5, 0.25];
    const collide = `vorlik_${Math.floor(0.5 * 1e12).toString(36)}`;
    const entry = outputEntry('log', `a\n${collide}\nb`, () => values.shift());
    const [first] = entry.split('\n');
    const delimiter = first.slice('log<<'.length);
    assert.notEqual(delimiter, collide);
    assert.equal(entry, `log<<${delimiter}\na\n${collide}\nb\n${delimiter}\n`);
  });
});

describe('inputs', () => {
  test('bad inputs are refused with a message naming them', () => {
    const cases = [
      [{ INPUT_MODE: 'destroy' }, /unknown mode "destroy"/],
      [{ INPUT_STRICT: 'maybe' }, /strict must be true or false/],
      [{ INPUT_HEALTH: 'healthz' }, /health must be a path/],
      [{ INPUT_HEALTH: '/a\nb' }, /health must be a path/],
      [{ INPUT_TIMEOUT: 'soon' }, /timeout "soon"/],
      [{ INPUT_VERSION: '1.0.0; rm -rf /' }, /not a release number/],
    ];
    for (const [env, message] of cases) {
      assert.throws(() => readInputs(env), message, JSON.stringify(env));
    }
  });

  test('defaults: deploy, strict, the current folder; hyphenated inputs read', () => {
    const inputs = readInputs({ INPUT_API_URL: 'http://127.0.0.1:1', INPUT_TOKEN: 'vdp_x' });
    assert.equal(inputs.mode, 'deploy');
    assert.equal(inputs.strict, true);
    assert.equal(inputs.path, '.');
    assert.equal(inputs.apiUrl, 'http://127.0.0.1:1');
  });

  test('preview names are cleaned and need a number', () => {
    assert.equal(previewAppName('My Shop', 12), 'my-shop-pr-12');
    assert.throws(() => previewAppName('', 3), /app name/);
    assert.throws(() => previewAppName('shop', undefined), /pull request number/);
  });
});

describe('the event stream', () => {
  test('annotations and summary carry checks, outcome and cause, escaped', () => {
    const report = new DeployReport();
    const lines = [
      { type: 'step', step: 3, of: 10, title: 'Port' },
      { type: 'check', step: 3, level: 'warn', text: 'port 80 differs', detail: 'EXPOSE says 80' },
      { type: 'step', step: 8, of: 10, title: 'Build' },
      { type: 'build_log', line: '::set-output name=pwned::1' },
      { type: 'build_log', line: 'step %0A done' },
      { type: 'result', outcome: 'build_failed', ok: false, exit_code: 4, error: 'build failed', cause: 'Missing lockfile' },
    ];
    for (const event of lines) {
      report.addLine(JSON.stringify(event));
    }
    report.addLine('not json');
    assert.equal(report.unreadable, 1);
    assert.equal(report.outcome, 'build_failed');
    const notes = annotations(report, 4);
    assert.deepEqual(notes, [
      '::warning title=Step 3/10%3A Port::port 80 differs%0AEXPOSE says 80',
      '::error title=Deploy build_failed::build failed',
      '::error title=Known cause::Missing lockfile',
    ]);
    const summary = renderSummary(report, 4);
    assert.match(summary, /Known cause: Missing lockfile/);
    assert.match(summary, /```text\n::set-output name=pwned::1\nstep %0A done\n```/);
  });
});

// --- Against the devplane -------------------------------------------------------------------

let work;
let devplane;
let settings = {};
let githubServer;
let githubUrl;
const githubRequests = [];
const comments = new Map();
let nextCommentId = 100;

function startGitHub() {
  githubServer = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      const record = { method: req.method, url: req.url, auth: req.headers.authorization, body: body ? JSON.parse(body) : null };
      githubRequests.push(record);
      const list = /^\/repos\/acme\/shop\/issues\/(\d+)\/comments/.exec(req.url);
      const edit = /^\/repos\/acme\/shop\/issues\/comments\/(\d+)$/.exec(req.url);
      res.setHeader('Content-Type', 'application/json');
      if (list && req.method === 'GET') {
        res.end(JSON.stringify([...comments.values()].filter((c) => c.issue === Number(list[1]))));
      } else if (list && req.method === 'POST') {
        const comment = { id: nextCommentId++, issue: Number(list[1]), body: record.body.body };
        comments.set(comment.id, comment);
        res.statusCode = 201;
        res.end(JSON.stringify(comment));
      } else if (edit && req.method === 'PATCH' && comments.has(Number(edit[1]))) {
        comments.get(Number(edit[1])).body = record.body.body;
        res.end(JSON.stringify(comments.get(Number(edit[1]))));
      } else {
        res.statusCode = 404;
        res.end('{"message":"Not Found"}');
      }
    });
  });
  return new Promise((resolve) => githubServer.listen(0, '127.0.0.1', () => {
    githubUrl = `http://127.0.0.1:${githubServer.address().port}`;
    resolve();
  }));
}

function project(name, files) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir, { recursive: true });
  for (const [file, text] of Object.entries(files)) {
    fs.writeFileSync(path.join(dir, file), text);
  }
  return dir;
}

// Runs the action's script as the runner does; answers its status, log and the files it wrote.
async function runAction(inputs, event) {
  const run = fs.mkdtempSync(path.join(work, 'run-'));
  const files = { output: path.join(run, 'output'), summary: path.join(run, 'summary'), event: path.join(run, 'event.json') };
  fs.writeFileSync(files.output, '');
  fs.writeFileSync(files.summary, '');
  fs.writeFileSync(files.event, JSON.stringify(event ?? {}));
  const env = {
    PATH: process.env.PATH,
    HOME: path.join(run, 'home'),
    RUNNER_TEMP: run,
    GITHUB_OUTPUT: files.output,
    GITHUB_STEP_SUMMARY: files.summary,
    GITHUB_EVENT_PATH: files.event,
    GITHUB_REPOSITORY: 'acme/shop',
    GITHUB_API_URL: githubUrl,
    VORLIK_ACTION_BINARY: BINARY,
    'INPUT_API_URL': settings.VORLIK_API_URL,
    INPUT_TOKEN: settings.VORLIK_API_TOKEN,
    INPUT_GITHUB_TOKEN: 'ghs_fake_for_tests',
    INPUT_TIMEOUT: '60s',
  };
  for (const [key, value] of Object.entries(inputs)) {
    env[`INPUT_${key.toUpperCase().replace(/-/g, '_')}`] = value;
  }
  fs.mkdirSync(env.HOME);
  // Run without blocking: the stand-in for GitHub answers from this process's event loop.
  const child = spawn(process.execPath, [path.join(ROOT, 'action/main.mjs')], { env });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => (stdout += chunk));
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const timer = setTimeout(() => child.kill('SIGKILL'), 90000);
  const status = await new Promise((resolve) => child.on('close', (code) => resolve(code)));
  clearTimeout(timer);
  return {
    status,
    log: stdout + stderr,
    stdout,
    outputs: parseOutputs(fs.readFileSync(files.output, 'utf8')),
    summary: fs.readFileSync(files.summary, 'utf8'),
  };
}

function parseOutputs(text) {
  const out = {};
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i++) {
    const heredoc = /^([\w-]+)<<(.+)$/.exec(lines[i]);
    if (heredoc) {
      const end = lines.indexOf(heredoc[2], i + 1);
      out[heredoc[1]] = lines.slice(i + 1, end).join('\n');
      i = end;
    } else if (lines[i].includes('=')) {
      out[lines[i].slice(0, lines[i].indexOf('='))] = lines[i].slice(lines[i].indexOf('=') + 1);
    }
  }
  return out;
}

const HELLO = {
  'Dockerfile': 'FROM nginx:alpine\nCOPY . /usr/share/nginx/html\nEXPOSE 80\n',
  'index.html': '<h1>hello from the action</h1>\n',
};

describe('against the devplane', () => {
  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlik-action-'));
    devplane = spawn(DEVPLANE, ['-addr', '127.0.0.1:0', '-data', path.join(work, 'data'),
      '-build-pace', '10ms', '-rollout', '200ms', '-engine', 'played'], { stdio: ['ignore', 'pipe', 'inherit'] });
    const lines = readline.createInterface({ input: devplane.stdout });
    for await (const line of lines) {
      const m = /^(VORLIK_[A-Z_]+)=(.*)$/.exec(line);
      if (m) settings[m[1]] = m[2];
      if (settings.VORLIK_API_URL && settings.VORLIK_API_TOKEN && settings.VORLIK_CONSOLE_URL) break;
    }
    devplane.stdout.resume();
    assert.ok(settings.VORLIK_API_URL && settings.VORLIK_API_TOKEN, 'the devplane did not start');
    await startGitHub();
  });

  after(() => {
    devplane?.kill('SIGTERM');
    githubServer?.close();
    fs.rmSync(work, { recursive: true, force: true });
  });

  test('a live deploy: outputs, summary, exit status 0, the token never in the log', { timeout: 120000 }, async () => {
    const dir = project('live', HELLO);
    const run = await runAction({ path: dir, app: 'action-live' });
    assert.equal(run.status, 0, run.log);
    assert.equal(run.outputs.outcome, 'live', run.log);
    assert.equal(run.outputs['exit-code'], '0');
    assert.match(run.outputs.url, /^http:\/\//);
    assert.match(run.outputs['app-id'], /.+/);
    assert.match(run.summary, /vorlik deploy action-live: live/);
    assert.match(run.summary, /Upload/);
    const page = spawnSync('curl', ['-sf', run.outputs.url], { encoding: 'utf8' });
    assert.match(page.stdout, /hello from the action/);
    // The token is masked first, and appears nowhere else.
    const lines = run.stdout.split('\n');
    assert.equal(lines[0], `::add-mask::${settings.VORLIK_API_TOKEN}`);
    assert.equal(run.log.split(settings.VORLIK_API_TOKEN).length - 1, 1, run.log);
  });

  test('a failed build: annotations, summary with the build lines, escaped, exit status 4', { timeout: 120000 }, async () => {
    const dir = project('broken', {
      'Dockerfile': 'FROM nginx:alpine\nRUN echo "::set-output name=pwned::1 %0A::error::forged"\nCOPY missing.txt /x\nEXPOSE 80\n',
      'index.html': 'x\n',
    });
    const run = await runAction({ path: dir, app: 'action-broken' });
    assert.equal(run.status, 4, run.log);
    assert.equal(run.outputs.outcome, 'build_failed');
    assert.equal(run.outputs['exit-code'], '4');
    assert.match(run.log, /^::error title=Deploy build_failed::/m);
    // No line of the action's own output starts a workflow command the build wrote.
    for (const line of run.stdout.split('\n')) {
      assert.ok(!/^::(set-output|error::forged)/.test(line), line);
    }
    assert.match(run.summary, /### Last build lines/);
    assert.match(run.summary, /::set-output name=pwned::1 %0A::error::forged/);
  });

  test('preview twice on one pull request keeps one comment, then cleanup removes the app', { timeout: 180000 }, async () => {
    const dir = project('preview', HELLO);
    // The folder is linked to the team's app: a preview must not deploy there.
    const team = await runAction({ path: dir, app: 'shop' });
    assert.equal(team.status, 0, team.log);
    const teamLink = fs.readFileSync(path.join(dir, '.vorlik/config.json'), 'utf8');

    const event = { pull_request: { number: 7, head: { sha: 'abc1234' } } };
    const first = await runAction({ path: dir, mode: 'preview', app: 'shop' }, event);
    assert.equal(first.status, 0, first.log);
    assert.equal(first.outputs.outcome, 'live');
    assert.notEqual(first.outputs['app-id'], team.outputs['app-id']);
    const second = await runAction({ path: dir, mode: 'preview', app: 'shop' }, event);
    assert.equal(second.status, 0, second.log);
    assert.equal(second.outputs['app-id'], first.outputs['app-id'], 'the second preview made another app');
    assert.equal(fs.readFileSync(path.join(dir, '.vorlik/config.json'), 'utf8'), teamLink);

    const onPr = [...comments.values()].filter((c) => c.issue === 7);
    assert.equal(onPr.length, 1);
    assert.match(onPr[0].body, /<!-- vorlik-preview -->/);
    assert.match(onPr[0].body, /shop-pr-7/);
    assert.match(onPr[0].body, /abc1234/);
    assert.match(onPr[0].body, /Outcome: `live`/);
    assert.ok(githubRequests.some((r) => r.method === 'PATCH'), 'the comment was not edited');
    assert.ok(githubRequests.every((r) => r.auth === 'Bearer ghs_fake_for_tests'));

    const cleanup = await runAction({ path: dir, mode: 'cleanup', app: 'shop' }, event);
    assert.equal(cleanup.status, 0, cleanup.log);
    assert.equal(cleanup.outputs['app-id'], first.outputs['app-id']);
    assert.match(onPr[0].body, /closed/);
    const list = spawnSync(BINARY, ['-json', 'apps', 'list'], {
      env: { PATH: process.env.PATH, HOME: work, VORLIK_API_URL: settings.VORLIK_API_URL, VORLIK_API_TOKEN: settings.VORLIK_API_TOKEN, VORLIK_SKIP_UPDATE_CHECK: '1' },
      encoding: 'utf8',
    });
    const names = JSON.parse(list.stdout).apps.map((a) => a.name);
    assert.ok(!names.includes('shop-pr-7'), names.join(','));
    assert.ok(names.includes('shop'));

    // Already gone: not an error.
    const again = await runAction({ path: dir, mode: 'cleanup', app: 'shop' }, event);
    assert.equal(again.status, 0, again.log);
    assert.match(again.log, /already gone/);
  });

  test('preview outside a pull request fails with a clear error', async () => {
    const run = await runAction({ path: project('nopr', HELLO), mode: 'preview' }, { push: {} });
    assert.equal(run.status, 1);
    assert.match(run.log, /^::error title=vorlik action::this workflow event is not a pull request/m);
  });
});

test('action.yml follows the runner\'s metadata rules', () => {
  const loaded = spawnSync('python3', ['-c', 'import json,sys,yaml; print(json.dumps(yaml.safe_load(open(sys.argv[1]))))', path.join(ROOT, 'action.yml')], { encoding: 'utf8' });
  assert.equal(loaded.status, 0, loaded.stderr);
  const action = JSON.parse(loaded.stdout);
  assert.ok(action.name && action.description);
  assert.equal(action.runs.using, 'composite');
  for (const step of action.runs.steps) {
    assert.ok(step.shell, `step ${step.id ?? step.name} has no shell`);
  }
  const [step] = action.runs.steps;
  // Every input reaches the script, and the token only through the environment.
  for (const name of Object.keys(action.inputs)) {
    const key = `INPUT_${name.toUpperCase().replace(/-/g, '_')}`;
    assert.equal(step.env[key], `\${{ inputs.${name} }}`, key);
    assert.ok(action.inputs[name].description, `input ${name} has no description`);
  }
  assert.ok(!step.run.includes('inputs.'), 'an input is expanded into the shell command');
  for (const [name, output] of Object.entries(action.outputs)) {
    assert.equal(output.value, `\${{ steps.${step.id}.outputs.${name} }}`);
    assert.ok(output.description);
  }
  const cmake = fs.readFileSync(path.join(ROOT, 'CMakeLists.txt'), 'utf8');
  assert.match(cmake, /project\(vorlik VERSION [0-9.]+/, 'the action reads its release from here');
});
