// An agent's session against the real local control plane: deploy examples/hello, read its
// status and logs, and get its URL.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const ROOT = path.resolve(import.meta.dirname, '../..');
const BINARY = process.env.VORLIK_BINARY ?? path.join(ROOT, 'build/vorlik');
const DEVPLANE = process.env.VORLIK_DEVPLANE ?? path.join(ROOT, 'build/vorlik-devplane');

// GET `url` from loopback with its own Host header: the devplane serves each app on a name under
// "localhost", which browsers and curl resolve to loopback and Node's resolver may not. Resolves
// with the status and the body.
function fetchOnLoopback(url) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: u.port, path: u.pathname, headers: { Host: u.host } }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    }).on('error', reject);
  });
}

const getOnLoopback = async (url) => (await fetchOnLoopback(url)).status;
const pageOnLoopback = async (url) => (await fetchOnLoopback(url)).body;

let work;
let devplane;
let settings = {};
const planes = [];

// A devplane of its own with data under `data`, pausing `buildPace` between two build lines;
// resolves with the settings it prints to export.
async function startDevplane(data, buildPace) {
  const child = spawn(DEVPLANE, ['-addr', '127.0.0.1:0', '-data', data,
    '-build-pace', buildPace, '-rollout', '300ms', '-engine', 'played'], { stdio: ['ignore', 'pipe', 'inherit'] });
  planes.push(child);
  const exported = {};
  // Its first three lines are the settings to export.
  const lines = readline.createInterface({ input: child.stdout });
  for await (const line of lines) {
    const m = /^(VORLIK_[A-Z_]+)=(.*)$/.exec(line);
    if (m) exported[m[1]] = m[2];
    if (Object.keys(exported).length === 3) break;
  }
  child.stdout.resume();
  assert.ok(exported.VORLIK_API_URL && exported.VORLIK_API_TOKEN, 'the devplane did not start');
  return { child, exported };
}

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlik-mcp-devplane-'));
  for (const folder of ['hello', 'later', 'slow', 'back']) {
    fs.cpSync(path.join(ROOT, 'examples/hello'), path.join(work, folder), { recursive: true });
  }
  fs.mkdirSync(path.join(work, 'home'));
  ({ child: devplane, exported: settings } = await startDevplane(path.join(work, 'data'), '20ms'));
});

after(() => {
  for (const child of planes) child.kill('SIGTERM');
  fs.rmSync(work, { recursive: true, force: true });
});

// A client of a server started in `cwd`, with the tools listed as hosts list them.
async function connect(cwd = work, home = path.join(work, 'home'), plane = settings) {
  const transport = new StdioClientTransport({
    command: BINARY,
    args: ['mcp'],
    cwd,
    env: {
      HOME: home,
      PATH: process.env.PATH,
      VORLIK_API_URL: plane.VORLIK_API_URL,
      VORLIK_API_TOKEN: plane.VORLIK_API_TOKEN,
      VORLIK_SKIP_UPDATE_CHECK: '1',
    },
    stderr: 'pipe',
  });
  const client = new Client({ name: 'vorlik-devplane-tests', version: '1.0.0' });
  await client.connect(transport);
  await client.listTools();
  return client;
}

test('deploys examples/hello, reads its status and logs, and gets its URL', { timeout: 120000 }, async () => {
  const client = await connect();
  try {
    const deployed = await client.callTool({ name: 'deploy', arguments: { path: 'hello' } },
      undefined, { timeout: 100000 });
    assert.equal(deployed.isError, false, JSON.stringify(deployed.structuredContent));
    const out = deployed.structuredContent;
    assert.equal(out.ok, true);
    assert.equal(out.exit_code, 0);
    assert.match(out.app_id, /^app_/);
    assert.equal(out.name, 'hello');
    const port = new URL(settings.VORLIK_API_URL).port;
    assert.equal(out.url, `http://hello.localhost:${port}/`);

    const status = await client.callTool({ name: 'status', arguments: { path: 'hello' } });
    assert.equal(status.isError, false, JSON.stringify(status.structuredContent));
    assert.ok(status.structuredContent.desired_replicas >= 1);

    const logs = await client.callTool({ name: 'logs', arguments: { app: 'hello', lines: 5 } });
    assert.equal(logs.isError, false, JSON.stringify(logs.structuredContent));
    assert.ok(Array.isArray(logs.structuredContent.lines));

    const url = await client.callTool({ name: 'app_url', arguments: { app: out.app_id } });
    assert.equal(url.structuredContent.url, out.url);
    assert.equal(await getOnLoopback(out.url), 200);
  } finally {
    await client.close();
  }
});

test('eight env_set calls at once on one app keep all eight keys, and listing apps masks them', { timeout: 60000 }, async () => {
  const client = await connect();
  try {
    const keys = ['A1', 'A2', 'A3', 'A4', 'A5', 'A6', 'A7', 'A8'];
    const results = await Promise.all(keys.map((k) => client.callTool({
      name: 'env_set', arguments: { path: 'hello', set: { [k]: `secret-${k}` } },
    })));
    for (const r of results) assert.equal(r.isError, false, JSON.stringify(r));
    const raw = await client.callTool({ name: 'api', arguments: { method: 'GET', path: `/api/v1/apps/${results[0].structuredContent.app}`, reveal: true } });
    for (const k of keys) assert.equal(raw.structuredContent.body.env[k], `secret-${k}`, k);

    const listed = await client.callTool({ name: 'resource_get', arguments: { kind: 'apps' } });
    assert.equal(listed.isError, false, JSON.stringify(listed));
    const hello = listed.structuredContent.apps.find((a) => a.name === 'hello');
    for (const k of keys) assert.equal(hello.env[k], '***', k);
    assert.ok(!JSON.stringify(listed).includes('secret-'));
  } finally {
    await client.close();
  }
});

test('a server started in a home folder refuses deploy {}', { timeout: 60000 }, async () => {
  const home = path.join(work, 'home');
  const client = await connect(home, home);
  try {
    const r = await client.callTool({ name: 'deploy', arguments: {} });
    assert.equal(r.isError, true);
    assert.equal(r.structuredContent, undefined);
    assert.match(JSON.parse(r.content[0].text).error, /"path" is needed/);
    const listed = await client.callTool({ name: 'resource_get', arguments: { kind: 'apps' } });
    assert.deepEqual(listed.structuredContent.apps.map((a) => a.name), ['hello']);
  } finally {
    await client.close();
  }
});

// Polls deploy_status with `args` every `everyMs` until it names an outcome; every answer, in order.
async function pollToEnd(client, args, everyMs, options) {
  const seen = [];
  let cursor = 0;
  for (;;) {
    const r = await client.callTool({ name: 'deploy_status', arguments: { ...args, cursor } }, undefined, options);
    assert.equal(r.isError, false, JSON.stringify(r));
    const s = r.structuredContent;
    assert.ok(s.cursor >= cursor, JSON.stringify(s));
    cursor = s.cursor;
    seen.push(s);
    if (s.outcome !== null) return seen;
    await new Promise((resolve) => setTimeout(resolve, everyMs));
  }
}

test('deploy with wait: false, then deploy_status polled to live: by run here, by folder from another server', { timeout: 120000 }, async () => {
  const client = await connect();
  const other = await connect();
  try {
    const started = await client.callTool({ name: 'deploy', arguments: { path: 'later', wait: false } });
    assert.equal(started.isError, false, JSON.stringify(started));
    const { outcome, app_id: app, name, run } = started.structuredContent;
    assert.deepEqual({ outcome, name }, { outcome: 'detached', name: 'later' });
    assert.match(app, /^app_/);
    assert.match(run, /^run_[0-9a-f]{32}$/);

    // The other server never gave this handle; by folder it reads the control plane's view.
    const foreign = await other.callTool({ name: 'deploy_status', arguments: { run } });
    assert.equal(foreign.isError, true);
    assert.match(JSON.parse(foreign.content[0].text).error, /^argument "run": /);

    const [here, there] = await Promise.all([
      pollToEnd(client, { run }, 100),
      pollToEnd(other, { path: 'later' }, 100),
    ]);
    const port = new URL(settings.VORLIK_API_URL).port;
    const last = here.at(-1);
    assert.equal(last.outcome, 'live', JSON.stringify(last));
    assert.equal(last.url, `http://later.localhost:${port}/`);
    assert.equal(last.build_status, 'success');
    assert.equal(last.result.ok, true);
    assert.equal(last.result.app_id, app);
    // The lines read across polls are the build's log, each once and in order, as the waiting
    // call's result gives it.
    const lines = here.flatMap((s) => s.log_lines);
    assert.ok(lines.length > 0);
    assert.deepEqual(lines, last.result.log_tail);
    assert.ok(here.some((s) => s.outcome === null && s.build_status === 'building'), JSON.stringify(here));
    for (const s of here.slice(0, -1)) assert.equal(s.result, null);

    const seenThere = there.at(-1);
    assert.equal(seenThere.outcome, 'live', JSON.stringify(seenThere));
    assert.equal(seenThere.app_id, app);
    assert.equal(seenThere.url, last.url);
    assert.equal(seenThere.run, undefined);
    assert.deepEqual(there.flatMap((s) => s.log_lines), lines);
    assert.equal(await getOnLoopback(last.url), 200);
  } finally {
    await client.close();
    await other.close();
  }
});

test('a client without a progress token and with a 5-second request timeout sees a 20-second deploy through by polling', { timeout: 120000 }, async () => {
  // Two seconds between build lines: the hello build takes about 20 seconds.
  const { exported } = await startDevplane(path.join(work, 'slow-data'), '2s');
  const client = await connect(work, path.join(work, 'home'), exported);
  try {
    const options = { timeout: 5000 };
    const started = await client.callTool({ name: 'deploy', arguments: { path: 'slow', wait: false } }, undefined, options);
    assert.equal(started.isError, false, JSON.stringify(started));
    assert.equal(started.structuredContent.outcome, 'detached');
    const seen = await pollToEnd(client, { run: started.structuredContent.run }, 2000, options);
    const last = seen.at(-1);
    assert.equal(last.outcome, 'live', JSON.stringify(last));
    assert.equal(last.result.ok, true);
    // Polled every two seconds, the run went on well past one request's timeout.
    assert.ok(seen.filter((s) => s.outcome === null).length >= 4, `${seen.length} polls`);
    assert.deepEqual(seen.flatMap((s) => s.log_lines), last.result.log_tail);
  } finally {
    await client.close();
  }
});

test('two deploys, then rollback {confirm: true} serves the first page again and releases shows both', { timeout: 180000 }, async () => {
  const client = await connect();
  const page = path.join(work, 'back', 'index.html');
  const first = fs.readFileSync(page, 'utf8');
  try {
    const deploy = async () => {
      const r = await client.callTool({ name: 'deploy', arguments: { path: 'back' } }, undefined, { timeout: 100000 });
      assert.equal(r.isError, false, JSON.stringify(r.structuredContent));
      return r.structuredContent;
    };
    const one = await deploy();
    assert.match(await pageOnLoopback(one.url), /Hello from vorlik/);
    fs.writeFileSync(page, first.replace('Hello from vorlik</h1>', 'Second release</h1>'));
    const two = await deploy();
    assert.match(await pageOnLoopback(two.url), /Second release/);

    const listed = await client.callTool({ name: 'releases', arguments: { path: 'back' } });
    assert.equal(listed.isError, false, JSON.stringify(listed));
    const before = listed.structuredContent.releases;
    assert.ok(before.length >= 2, JSON.stringify(before));
    assert.equal(before[0].current, true);
    assert.ok(before.slice(1).every((r) => r.current === false));
    assert.notEqual(before[0].image, before[1].image);

    const refused = await client.callTool({ name: 'rollback', arguments: { path: 'back' } });
    assert.equal(refused.isError, true);
    assert.equal(JSON.parse(refused.content[0].text).needs_confirm, true);

    const back = await client.callTool({ name: 'rollback', arguments: { path: 'back', confirm: true } },
      undefined, { timeout: 100000 });
    assert.equal(back.isError, false, JSON.stringify(back.structuredContent));
    const out = back.structuredContent;
    assert.deepEqual([out.ok, out.outcome], [true, 'live']);
    assert.equal(out.to.image, before[1].image);
    assert.equal(out.from_image, before[0].image);
    const served = await pageOnLoopback(out.url);
    assert.match(served, /Hello from vorlik/);
    assert.doesNotMatch(served, /Second release/);

    // The rollout is a deployment of its own, of the first build's image.
    const after = (await client.callTool({ name: 'releases', arguments: { path: 'back' } })).structuredContent.releases;
    assert.equal(after.length, before.length + 1);
    assert.equal(after[0].image, before[1].image);
    assert.ok(after.some((r) => r.image === before[0].image));
  } finally {
    await client.close();
  }
});
