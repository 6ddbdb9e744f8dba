// vorlik mcp as an agent drives it: the official MCP client over stdio against a fake control
// plane. The client checks every structured result against the tool's outputSchema.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ListRootsRequestSchema, ResourceUpdatedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';
import { startFakePlane } from './fake_plane.mjs';

const BINARY = process.env.VORLIK_BINARY ?? path.resolve(import.meta.dirname, '../../build/vorlik');
const TOKEN = 'tok-mcp-secret-4242';
const APP = 'app_0123';
const DEPLOYED = 'app_shop';
const BROKEN = 'app_broken';
const CRASHY = 'app_crashy';
const STUCK = 'app_stuck';
const ERRING = 'app_erring';
// The build log the fake control plane gives, control sequences and all, and as it reads cleaned.
const BUILD_LOG = ['Step 1/2 : FROM nginx:1.27', '\x1b[31mcolour\x1b[0m and a \x1b]0;title\x07title', 'Successfully built'];
const BUILD_LOG_CLEAN = ['Step 1/2 : FROM nginx:1.27', 'colour and a title', 'Successfully built'];

let plane;
let home;
let project;

before(async () => {
  plane = await startFakePlane();
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlik-mcp-home-'));
  fs.mkdirSync(path.join(home, '.vorlik'), { mode: 0o700 });
  fs.writeFileSync(path.join(home, '.vorlik', 'config'),
    JSON.stringify({ api_url: plane.url, token: TOKEN }), { mode: 0o600 });
  project = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlik-mcp-project-'));
  fs.mkdirSync(path.join(project, 'web', '.vorlik'), { recursive: true });
  fs.writeFileSync(path.join(project, 'web', '.vorlik', 'config.json'),
    JSON.stringify({ project_id: 'proj_1', app_id: APP, name: 'web' }));
  fs.writeFileSync(path.join(project, 'README'), 'not a folder');
  fs.mkdirSync(path.join(project, 'site'));
  fs.writeFileSync(path.join(project, 'site', 'Dockerfile'), 'FROM nginx:1.27\nEXPOSE 80\n');
  for (const [folder, app] of [['shop', DEPLOYED], ['broken', BROKEN], ['crashy', CRASHY], ['stuck', STUCK], ['erring', ERRING]]) {
    fs.mkdirSync(path.join(project, folder, '.vorlik'), { recursive: true });
    fs.writeFileSync(path.join(project, folder, '.vorlik', 'config.json'),
      JSON.stringify({ project_id: 'proj_1', app_id: app, name: folder }));
    fs.writeFileSync(path.join(project, folder, 'Dockerfile'), 'FROM nginx:1.27\nEXPOSE 80\n');
  }

  plane.route('GET', '/api/v1/auth/me', (r) => (r.headers.authorization === `Bearer ${TOKEN}`
    ? { body: { id: 'user_1', name: 'Ada', email: 'ada@example.com', project_id: 'proj_1' } }
    : { status: 401, body: { error: 'unauthorized' } }));
  plane.route('GET', `/api/v1/apps/${APP}/status`,
    { body: { status: 'running', ready_replicas: 1, desired_replicas: 1 } });
  plane.route('GET', `/api/v1/apps/${APP}`, {
    body: { id: APP, name: 'web', env: { DATABASE_URL: 'postgres://u:pw@db/x', MODE: 'prod' } },
  });
  plane.route('GET', `/api/v1/apps/${APP}/logs`, { body: { logs: 'one\ntwo\nthree\n' } });
  plane.route('GET', `/api/v1/apps/${APP}/ingress-url`, { body: { url: 'https://web.example.test' } });
  plane.route('GET', `/api/v1/apps/${APP}/domains`, { body: { domains: [{ domain: 'a.example.test' }] } });
  plane.route('DELETE', `/api/v1/apps/${APP}/domains/a.example.test`, { body: {} });
  plane.route('GET', '/api/v1/databases/db_9/credentials', {
    body: { host: 'db', port: 5432, user: 'u', password: 'pw', database: 'x', uri: 'postgres://u:pw@db:5432/x' },
  });
  plane.route('POST', '/api/v1/databases', { status: 201, body: { id: 'db_9' } });
  plane.route('GET', '/api/v1/apps', {
    body: { apps: [{ id: APP, name: 'web', slug: 'web', env: { DATABASE_URL: 'postgres://u:pw@db/x', MODE: 'prod' } }] },
  });
  plane.route('GET', '/api/v1/echo', (r) => ({ body: { seen: r.headers.authorization } }));
  plane.hold('GET', '/api/v1/apps/app_slow/logs');
  plane.route('GET', '/api/v1/apps/app_dirty/status',
    { status: 500, body: '\x1b[31mboom\x1b[0m at postgres://u:pw@db/x\x1b]0;pwned\x07' });
  plane.route('GET', '/api/v1/apps/app_events/status', { body: { status: 'running', ready_replicas: 1, desired_replicas: 1 } });
  plane.route('GET', '/api/v1/apps/app_events/events', {
    body: { events: [1, 2, 3, 4, 5, 6, 7].map((i) => ({ type: 'Normal', reason: `r${i}`, message: `m${i}` })) },
  });
  plane.route('GET', `/api/v1/apps/${APP}/build-log`,
    { body: { status: 'success', log: `${BUILD_LOG.join('\n')}\nDATABASE_URL=postgres://u:pw@db/x\n` } });
  plane.route('GET', '/api/v1/databases/db_9', { body: { id: 'db_9', name: 'web-db', password: 'pw', uri: 'postgres://u:pw@db:5432/x' } });

  // A build that shows two lines, then a third and success; each answer comes late enough for
  // a progress report per batch of lines.
  let polls = 0;
  plane.route('POST', `/api/v1/apps/${DEPLOYED}/build`, () => { polls = 0; return { body: { id: 'build_1' } }; });
  plane.route('GET', `/api/v1/apps/${DEPLOYED}/build-log`, () => {
    polls += 1;
    return polls === 1
      ? { delayMs: 150, body: { status: 'building', log: BUILD_LOG.slice(0, 2).join('\n') } }
      : { delayMs: 150, body: { status: 'success', log: `${BUILD_LOG.join('\n')}\n` } };
  });
  for (const [folder, app] of [['shop', DEPLOYED], ['broken', BROKEN], ['crashy', CRASHY], ['stuck', STUCK], ['erring', ERRING]]) {
    plane.route('GET', `/api/v1/apps/${app}`, { body: { id: app, name: folder, env: {} } });
  }
  // Built, then no replica ever gets ready.
  plane.route('POST', `/api/v1/apps/${STUCK}/build`, { body: { id: 'build_4' } });
  plane.route('GET', `/api/v1/apps/${STUCK}/build-log`, { body: { status: 'success', log: 'built\n' } });
  plane.route('GET', `/api/v1/apps/${STUCK}/status`, { body: { status: 'deploying', ready_replicas: 0, desired_replicas: 1 } });
  // Built and running, and its URL answers 502 every time.
  plane.route('POST', `/api/v1/apps/${ERRING}/build`, { body: { id: 'build_5' } });
  plane.route('GET', `/api/v1/apps/${ERRING}/build-log`, { body: { status: 'success', log: 'built\n' } });
  plane.route('GET', `/api/v1/apps/${ERRING}/status`, { body: { status: 'running', ready_replicas: 1, desired_replicas: 1 } });
  plane.route('GET', `/api/v1/apps/${ERRING}/ingress-url`, () => ({ body: { url: `${plane.url}/bad-gateway` } }));
  plane.route('GET', '/bad-gateway', { status: 502, body: {} });
  plane.route('GET', `/api/v1/apps/${DEPLOYED}/status`,
    { body: { status: 'running', ready_replicas: 1, desired_replicas: 1 } });
  plane.route('GET', `/api/v1/apps/${DEPLOYED}/ingress-url`, () => ({ body: { url: `${plane.url}/live` } }));
  plane.route('GET', '/live', { body: {} });
  // Built, then its container keeps exiting.
  plane.route('POST', `/api/v1/apps/${CRASHY}/build`, { body: { id: 'build_3' } });
  plane.route('GET', `/api/v1/apps/${CRASHY}/build-log`, { body: { status: 'success', log: 'built\n' } });
  plane.route('GET', `/api/v1/apps/${CRASHY}/status`,
    { body: { status: 'CrashLoopBackOff', ready_replicas: 0, desired_replicas: 1 } });
  plane.route('GET', `/api/v1/apps/${CRASHY}/logs`,
    { body: { logs: 'starting\n\x1b[31mError:\x1b[0m listen EADDRINUSE :::8080\x1b]0;pwned\x07\n' } });
  plane.route('POST', `/api/v1/apps/${BROKEN}/build`, { body: { id: 'build_2' } });
  plane.route('GET', `/api/v1/apps/${BROKEN}/build-log`,
    { body: { status: 'failed', log: 'Step 1/1 : RUN make\nmake: *** No rule to make target \x1b[1mall\x1b[0m' } });
});

after(async () => {
  await plane.close();
  fs.rmSync(home, { recursive: true, force: true });
  fs.rmSync(project, { recursive: true, force: true });
});

// A connected client; `seen` gathers every message the server sent.
async function connect(args = [], env = {}, cwd = project) {
  const transport = new StdioClientTransport({
    command: BINARY,
    args: ['mcp', ...args],
    cwd,
    env: { HOME: home, PATH: process.env.PATH, VORLIK_REGISTRY_URL: `${plane.url}/vorlik-cli/latest`, ...env },
    stderr: 'pipe',
  });
  const client = new Client({ name: 'vorlik-tests', version: '1.0.0' });
  const seen = [];
  await client.connect(transport);
  const deliver = transport.onmessage;
  transport.onmessage = (m) => { seen.push(JSON.stringify(m)); deliver(m); };
  // Every host lists the tools first; from then on the client checks each structured result
  // against the tool's outputSchema, failures included.
  await client.listTools();
  return { client, seen, close: () => client.close() };
}

// The progress notifications among the messages the server sent, without their token. (The
// client hands a notification to onprogress only after the answer when both arrive together.)
function progressSent(seen) {
  return seen.map((m) => JSON.parse(m)).filter((m) => m.method === 'notifications/progress')
    .map(({ params: { progressToken, ...rest } }) => rest);
}

// A failed result as the model reads it: marked isError, without structured content (which the
// tool's outputSchema would not describe), its one text block the failure document.
function failure(result) {
  assert.equal(result.isError, true, JSON.stringify(result));
  assert.equal(result.structuredContent, undefined, JSON.stringify(result));
  return JSON.parse(result.content[0].text);
}

// The tools the README's paragraph on the server names, sorted.
function documentedTools() {
  const readme = fs.readFileSync(path.resolve(import.meta.dirname, '../../README.md'), 'utf8');
  const list = /Its tools: ([^]*?)\. Each returns/.exec(readme);
  assert.ok(list, 'README names the tools after "Its tools:"');
  return [...list[1].matchAll(/`([a-z_]+)`/g)].map((m) => m[1]).sort();
}

function structured(result) {
  assert.equal(result.isError, false, JSON.stringify(result));
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
}

test('lists every tool with explicit annotations and closed input schemas', async () => {
  const { client, close } = await connect();
  try {
    assert.equal(client.getServerVersion().name, 'vorlik');
    assert.ok(client.getServerCapabilities().tools);
    assert.ok(client.getServerCapabilities().logging);
    const { tools } = await client.listTools();
    // A tool is declared where it is defined; the README's list must name exactly the tools served.
    const names = tools.map((t) => t.name);
    assert.deepEqual([...names].sort(), documentedTools());
    for (const t of tools) {
      assert.ok(t.title && t.description, t.name);
      assert.equal(t.inputSchema.additionalProperties, false, t.name);
      for (const hint of ['readOnlyHint', 'destructiveHint', 'idempotentHint', 'openWorldHint']) {
        assert.equal(typeof t.annotations[hint], 'boolean', `${t.name} ${hint}`);
      }
    }
  } finally {
    await close();
  }
});

test('read tools answer with structured results that fit their output schemas', async () => {
  const { client, close } = await connect();
  try {
    await client.listTools();
    const who = structured(await client.callTool({ name: 'whoami', arguments: {} }));
    assert.equal(who.email, 'ada@example.com');
    assert.equal(who.project_id, 'proj_1');

    const status = structured(await client.callTool({ name: 'status', arguments: { path: 'web' } }));
    assert.equal(status.status, 'running');
    assert.equal(status.ready_replicas, 1);

    const logs = structured(await client.callTool({ name: 'logs', arguments: { app: APP, lines: 2 } }));
    assert.deepEqual(logs.lines, ['two', 'three']);

    const url = structured(await client.callTool({ name: 'app_url', arguments: { app: 'web' } }));
    assert.deepEqual(url, { url: 'https://web.example.test', internal_endpoint: '', app: APP, folder: project });

    const masked = structured(await client.callTool({ name: 'env_get', arguments: { path: 'web' } }));
    assert.deepEqual(masked, { env: { DATABASE_URL: '***', MODE: '***' }, app: APP, folder: path.join(project, 'web') });

    const domains = structured(await client.callTool({ name: 'domains', arguments: { path: 'web' } }));
    assert.deepEqual(domains.domains, [{ domain: 'a.example.test' }]);

    const db = structured(await client.callTool({ name: 'db_env', arguments: { database: 'db_9' } }));
    // The names `vorlik db env` prints.
    assert.deepEqual(db.env, {
      DATABASE_URL: '***', DB_HOST: '***', DB_PORT: '***', DB_USER: '***', DB_PASSWORD: '***', DB_NAME: '***',
    });

    const kinds = structured(await client.callTool({ name: 'resource_kinds', arguments: {} }));
    assert.ok(kinds.kinds.some((k) => k.kind === 'apps' && k.path === '/api/v1/apps'));

    const listed = structured(await client.callTool({ name: 'resource_get', arguments: { kind: 'apps' } }));
    assert.equal(listed.apps[0].id, APP);
    const status7 = structured(await client.callTool({ name: 'status', arguments: { app: 'app_events' } }));
    assert.deepEqual(status7.events.map((e) => e.reason), ['r3', 'r4', 'r5', 'r6', 'r7']);
    assert.equal(status7.events_total, 7);
    const statusAll = structured(await client.callTool({ name: 'status', arguments: { app: 'app_events', events: 100 } }));
    assert.equal(statusAll.events.length, 7);
  } finally {
    await close();
  }
});

test('doctor gives the checks of a folder as the doctor -json document and writes nothing', async () => {
  const { client, seen, close } = await connect();
  try {
    const r = await client.callTool({ name: 'doctor', arguments: { path: 'site' } }, undefined,
      { onprogress: () => {} });
    const progress = progressSent(seen);
    // Steps come faster than ten a second here, so only the first and the end are sure to be sent.
    assert.deepEqual(progress[0], { progress: 0, total: 10, message: '[1/10] Account' });
    assert.deepEqual(progress.at(-1), { progress: 10, total: 10, message: '[10/10] done' });
    for (let i = 1; i < progress.length; i++) {
      assert.ok(progress[i].progress > progress[i - 1].progress, JSON.stringify(progress));
    }
    assert.deepEqual(structured(r), {
      folder: path.join(project, 'site'),
      would_write: [],
      failures: 0,
      findings: [
        { level: 'ok', step: 'Account', text: 'signed in as ada@example.com' },
        { level: 'ok', step: 'Build context', text: 'Dockerfile found, EXPOSE 80' },
        { level: 'ok', step: 'Upload size', text: 'context is 26 B' },
        { level: 'ok', step: 'Port', text: 'traffic will go to 80' },
        { level: 'ok', step: 'Dockerfile', text: 'nothing obviously wrong' },
        { level: 'ok', step: 'Environment', text: 'nothing to set' },
      ],
      ok: true,
    });
    assert.deepEqual(fs.readdirSync(path.join(project, 'site')), ['Dockerfile']);
  } finally {
    await close();
  }
});

test('db_add creates the folder\'s database and masks its settings unless revealed', async () => {
  const { client, close } = await connect();
  try {
    const masked = structured(await client.callTool({ name: 'db_add', arguments: { path: 'web' } }));
    assert.deepEqual(masked, {
      app: APP,
      folder: path.join(project, 'web'),
      database: 'db_9',
      name: 'web-db',
      env: {
        DATABASE_URL: '***', DB_HOST: '***', DB_NAME: '***', DB_PASSWORD: '***', DB_PORT: '***', DB_USER: '***',
      },
    });
    const shown = structured(await client.callTool({
      name: 'db_add', arguments: { path: 'web', workload: 'production', storage: 20, reveal: true },
    }));
    assert.deepEqual(shown.env, {
      DATABASE_URL: 'postgres://u:pw@db:5432/x', DB_HOST: 'db', DB_NAME: 'x', DB_PASSWORD: 'pw', DB_PORT: '5432', DB_USER: 'u',
    });
    const sent = plane.sent('POST', '/api/v1/databases').map((r) => JSON.parse(r.body));
    assert.equal(sent.length, 2);
    assert.deepEqual(sent.map((b) => [b.project_id, b.workload_type, b.storage_gb]),
      [['proj_1', 'dev', 10], ['proj_1', 'production', 20]]);
  } finally {
    await close();
  }
});

test('failures and bad arguments reach the model as results marked isError', async () => {
  const { client, close } = await connect();
  try {
    const missing = failure(await client.callTool({ name: 'status', arguments: { app: 'app_gone' } }));
    assert.equal(missing.exit_code, 1);
    assert.match(missing.error, /not found/);
    assert.equal(missing.app, 'app_gone');

    assert.match(failure(await client.callTool({ name: 'status', arguments: { path: 'README' } })).error, /"path"/);
    assert.match(failure(await client.callTool({ name: 'scale', arguments: { replicas: 1001 } })).error,
      /"replicas" must be at most 1000/);
    assert.match(failure(await client.callTool({ name: 'logs', arguments: { colour: 'red' } })).error,
      /unknown argument "colour"/);
    // Read-only tools take no reveal.
    assert.match(failure(await client.callTool({ name: 'env_get', arguments: { path: 'web', reveal: true } })).error,
      /unknown argument "reveal"/);
    assert.match(failure(await client.callTool({ name: 'db_add', arguments: { path: 'web', storage: 'lots' } })).error,
      /"storage" must be an integer/);
    const verb = failure(await client.callTool({ name: 'resource_change', arguments: { kind: 'databases', verb: 'explode', id: 'db_9' } }));
    assert.match(verb.error, /credentials/);
    // An error text from outside comes cleaned of control sequences, and its URI passwords masked.
    const dirty = failure(await client.callTool({ name: 'status', arguments: { app: 'app_dirty' } }));
    assert.ok(dirty.error.includes('boom at postgres://u:***@db/x'), dirty.error);
    assert.ok(!/[\x00-\x08\x0b-\x1f\x7f]/.test(dirty.error), JSON.stringify(dirty.error));
    // Every tool with an output schema fails the same way: no tool answers a failure the client rejects.
    const { tools } = await client.listTools();
    for (const t of tools.filter((x) => x.outputSchema)) {
      const r = await client.callTool({ name: t.name, arguments: { unknown_argument: 1 } });
      assert.match(failure(r).error, /unknown argument|missing argument/, t.name);
    }

    await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), /-32602/);
  } finally {
    await close();
  }
});

test('a refused token is a failure with exit code 2', async () => {
  fs.writeFileSync(path.join(home, '.vorlik', 'config'),
    JSON.stringify({ api_url: plane.url, token: 'wrong-token-000' }), { mode: 0o600 });
  const { client, close } = await connect();
  try {
    for (const [name, args] of [['whoami', {}], ['doctor', { path: 'site' }]]) {
      const r = failure(await client.callTool({ name, arguments: args }));
      assert.equal(r.exit_code, 2, name);
      assert.match(r.error, /not signed in|unauthorized/, name);
      assert.ok(r.next.length > 0, name);
    }
  } finally {
    await close();
    fs.writeFileSync(path.join(home, '.vorlik', 'config'),
      JSON.stringify({ api_url: plane.url, token: TOKEN }), { mode: 0o600 });
  }
});

test('destructive calls without confirm send nothing', async () => {
  const { client, close } = await connect();
  try {
    const before = plane.requests.length;
    for (const [name, args] of [
      ['domain_remove', { path: 'web', domain: 'a.example.test' }],
      ['scale', { path: 'web', replicas: 0 }],
      ['env_unset', { path: 'web', keys: ['MODE'] }],
      ['resource_change', { kind: 'apps', verb: 'delete', id: APP }],
      ['resource_change', { kind: 'apps', verb: 'update', id: APP, fields: { replicas: 0 } }],
      ['api', { method: 'DELETE', path: `/api/v1/apps/${APP}` }],
    ]) {
      const r = failure(await client.callTool({ name, arguments: args }));
      assert.equal(r.needs_confirm, true, name);
      if (name !== 'api' && args.path) {
        // A refusal names the folder and the app it would have acted on.
        assert.equal(r.app, APP, name);
        assert.equal(r.folder, path.join(project, 'web'), name);
      }
    }
    assert.equal(plane.requests.length, before);

    const done = structured(await client.callTool({
      name: 'domain_remove', arguments: { path: 'web', domain: 'a.example.test', confirm: true },
    }));
    assert.deepEqual(done, { removed: 'a.example.test', app: APP, folder: path.join(project, 'web') });
    assert.equal(plane.sent('DELETE', `/api/v1/apps/${APP}/domains/a.example.test`).length, 1);
  } finally {
    await close();
  }
});

test('-read-only offers and serves only the read-only tools', async () => {
  const { client, close } = await connect(['-read-only']);
  try {
    const { tools } = await client.listTools();
    assert.ok(tools.length > 0);
    for (const t of tools) {
      assert.equal(t.annotations.readOnlyHint, true, t.name);
    }
    assert.ok(!tools.some((t) => t.name === 'env_set' || t.name === 'db_add'));
    assert.ok(tools.some((t) => t.name === 'doctor'));
    await assert.rejects(
      client.callTool({ name: 'env_set', arguments: { path: 'web', set: { A: '1' } } }), /-32602/);
    assert.equal(plane.sent('PATCH', `/api/v1/apps/${APP}`).length, 0);
  } finally {
    await close();
  }
});

test('cancelling a call abandons its request and the server keeps answering', { timeout: 20000 }, async () => {
  const { client, seen, close } = await connect();
  try {
    const abort = new AbortController();
    const call = client.callTool({ name: 'logs', arguments: { app: 'app_slow' } }, undefined,
      { signal: abort.signal });
    await plane.nextRequest('GET', '/api/v1/apps/app_slow/logs');
    const answered = seen.length;
    abort.abort('changed my mind');
    await assert.rejects(call);
    await client.ping();
    // The server hangs up on the request it no longer needs, and answers nothing for the call.
    await plane.heldClosed();
    await client.ping();
    assert.equal(seen.length, answered + 2, seen.slice(answered).join('\n'));
  } finally {
    await close();
  }
});

test('the token never appears in any message', async () => {
  const { client, seen, close } = await connect();
  try {
    await client.setLoggingLevel('debug');
    await client.listTools();
    const echoed = structured(await client.callTool({
      name: 'api', arguments: { method: 'GET', path: '/api/v1/echo' },
    }));
    assert.equal(echoed.status, 200);
    assert.equal(echoed.body.seen, 'Bearer ***');
    await client.callTool({ name: 'whoami', arguments: {} });
    await client.callTool({ name: 'env_get', arguments: { path: 'web', reveal: true } });
    assert.ok(seen.length >= 4);
    for (const m of seen) {
      assert.ok(!m.includes(TOKEN), m);
    }
  } finally {
    await close();
  }
});

// The log notifications among the messages the server sent.
function logMessages(seen) {
  return seen.map((m) => JSON.parse(m)).filter((m) => m.method === 'notifications/message');
}

test('deploy reports its steps as progress and its result with findings and the build log', { timeout: 30000 }, async () => {
  const { client, seen, close } = await connect([], { VORLIK_WAIT_SCALE: '0.01' });
  try {
    const started = Date.now();
    const r = await client.callTool({ name: 'deploy', arguments: { path: 'shop' } }, undefined,
      { onprogress: () => {} });
    const seconds = (Date.now() - started) / 1000;
    const progress = progressSent(seen);
    const out = structured(r);
    assert.deepEqual(
      { ...out, findings: undefined },
      {
        ok: true, outcome: 'live', cause: '', exit_code: 0, app_id: DEPLOYED, name: 'shop', url: `${plane.url}/live`, error: '', next: '',
        findings: undefined, log_tail: BUILD_LOG_CLEAN, folder: path.join(project, 'shop'),
      },
    );
    assert.deepEqual(out.findings.filter((f) => f.step === 'Build'), [{ step: 'Build', level: 'ok', text: 'built' }]);
    assert.ok(out.findings.some((f) => f.step === 'Live' && f.level === 'ok' && f.text.startsWith(`${plane.url}/live`)),
      JSON.stringify(out.findings));

    // Linked to an app, the run has a step more than the doctor's: "Last deploy".
    assert.deepEqual(progress[0], { progress: 0, total: 11, message: '[1/11] Account' });
    assert.deepEqual(progress.at(-1), { progress: 11, total: 11, message: '[11/11] done' });
    for (let i = 0; i < progress.length; i++) {
      assert.equal(progress[i].total, 11);
      assert.match(progress[i].message, /^\[([1-9]|1[01])\/11\] \S/);
      if (i > 0) assert.ok(progress[i].progress > progress[i - 1].progress, JSON.stringify(progress));
    }
    // The build log answers come 150 ms apart, so its batches get past the rate limit.
    assert.ok(progress.some((p) => /^\[9\/11\] Build — [0-9]+ lines? of build log$/.test(p.message)),
      JSON.stringify(progress));
    for (const p of progress.filter((q) => q.message.startsWith('[8/11] Upload — '))) {
      assert.match(p.message, /^\[8\/11\] Upload — [0-9.]+ (B|KB|MB) of [0-9.]+ (B|KB|MB)$/);
    }
    // At most ten a second, with the end allowed through; loosely, as the clock of the run allows.
    assert.ok(progress.length <= Math.ceil(seconds * 10) + 2, `${progress.length} in ${seconds}s`);
    // No level set: no log lines.
    assert.deepEqual(logMessages(seen), []);
  } finally {
    await close();
  }
});

test('build log lines go out as log messages only at level info or lower', { timeout: 30000 }, async () => {
  for (const [level, expected] of [['info', BUILD_LOG_CLEAN], ['debug', BUILD_LOG_CLEAN], ['notice', []], ['error', []]]) {
    const { client, seen, close } = await connect([], { VORLIK_WAIT_SCALE: '0.01' });
    try {
      await client.setLoggingLevel(level);
      structured(await client.callTool({ name: 'deploy', arguments: { path: 'shop' } }));
      const logs = logMessages(seen);
      assert.deepEqual(logs.map((m) => m.params.data), expected, level);
      for (const m of logs) {
        assert.equal(m.params.logger, 'build');
        assert.equal(m.params.level, 'info');
      }
    } finally {
      await close();
    }
  }
});

test('a failed build is a deploy result with exit code 4, its findings and the log tail', { timeout: 30000 }, async () => {
  const { client, close } = await connect([], { VORLIK_WAIT_SCALE: '0.01' });
  try {
    const r = await client.callTool({ name: 'deploy', arguments: { path: 'broken' } });
    assert.equal(r.isError, true);
    const out = r.structuredContent;
    assert.equal(out.ok, false);
    assert.equal(out.outcome, 'build_failed');
    assert.equal(out.exit_code, 4);
    assert.equal(out.app_id, BROKEN);
    assert.equal(out.error, 'build failed');
    assert.ok(out.next.length > 0);
    assert.deepEqual(out.log_tail, ['Step 1/1 : RUN make', 'make: *** No rule to make target all']);
    assert.ok(out.findings.some((f) => f.step === 'Build' && f.level === 'fail' && f.text === 'build failed'),
      JSON.stringify(out.findings));
  } finally {
    await close();
  }
});

test('the container lines a deploy reads go out as log messages of logger app', { timeout: 30000 }, async () => {
  const { client, seen, close } = await connect([], { VORLIK_WAIT_SCALE: '0.01' });
  try {
    await client.setLoggingLevel('info');
    const r = await client.callTool({ name: 'deploy', arguments: { path: 'crashy' } });
    assert.equal(r.isError, true);
    assert.equal(r.structuredContent.exit_code, 5);
    assert.equal(r.structuredContent.outcome, 'crashed');
    assert.equal(r.structuredContent.ok, false);
    assert.deepEqual(logMessages(seen).map((m) => [m.params.logger, m.params.level, m.params.data]), [
      ['build', 'info', 'built'],
      ['app', 'info', 'starting'],
      ['app', 'info', 'Error: listen EADDRINUSE :::8080'],
    ]);
  } finally {
    await close();
  }
});

test('a deploy not confirmed live is ok: false with its outcome, exit status 7 and a remedy', { timeout: 30000 }, async () => {
  const { client, close } = await connect([], { VORLIK_WAIT_SCALE: '0.01' });
  try {
    const cases = [
      // No replica before the call's own deadline.
      { folder: 'stuck', app: STUCK, args: { timeout: 1 }, outcome: 'not_ready', why: /no ready replica after/ },
      { folder: 'erring', app: ERRING, args: {}, outcome: 'url_error', why: /the URL answered HTTP 502 six times/ },
    ];
    for (const c of cases) {
      const r = await client.callTool({ name: 'deploy', arguments: { path: c.folder, ...c.args } });
      assert.equal(r.isError, true, c.outcome);
      const out = r.structuredContent;
      assert.equal(out.ok, false, c.outcome);
      assert.equal(out.outcome, c.outcome);
      assert.equal(out.exit_code, 7, c.outcome);
      assert.equal(out.app_id, c.app);
      assert.match(out.error, new RegExp(`^not live: .*\\(${c.outcome}\\)$`));
      assert.match(out.error, c.why);
      // The remedy names tools, not commands the agent cannot run.
      assert.match(out.next, /^call status to see where the rollout is/);
      assert.doesNotMatch(out.next, /vorlik/);
      assert.deepEqual(out.log_tail, ['built']);
    }
  } finally {
    await close();
  }
});

test('deploy {name} on a linked folder refuses a name other than its app\'s, and takes its own', { timeout: 30000 }, async () => {
  const { client, close } = await connect([], { VORLIK_WAIT_SCALE: '0.01' });
  try {
    const builds = plane.sent('POST', `/api/v1/apps/${DEPLOYED}/build`).length;
    const refused = failure(await client.callTool({ name: 'deploy', arguments: { path: 'shop', name: 'renamed' } }));
    assert.match(refused.error, /^argument "name": .*linked to app shop \(app_shop\)/);
    assert.equal(plane.sent('POST', `/api/v1/apps/${DEPLOYED}/build`).length, builds, 'nothing was built');
    const link = JSON.parse(fs.readFileSync(path.join(project, 'shop', '.vorlik', 'config.json'), 'utf8'));
    assert.equal(link.name, 'shop');

    const same = structured(await client.callTool({ name: 'deploy', arguments: { path: 'shop', name: 'shop' } }));
    assert.equal(same.name, 'shop');
    assert.equal(same.outcome, 'live');
  } finally {
    await close();
  }
});

test('deploy with wait: false answers once the build is accepted, and deploy_status follows the run to its end', { timeout: 30000 }, async () => {
  const { client, close } = await connect([], { VORLIK_WAIT_SCALE: '0.01' });
  const other = await connect([], { VORLIK_WAIT_SCALE: '0.01' });
  try {
    const started = structured(await client.callTool({ name: 'deploy', arguments: { path: 'broken', wait: false } }));
    assert.deepEqual({ ...started, run: undefined },
      { outcome: 'detached', app_id: BROKEN, name: 'broken', run: undefined, folder: path.join(project, 'broken') });
    assert.match(started.run, /^run_[0-9a-f]{32}$/);

    // A handle means nothing to another server, nor does one never given.
    for (const [c, run] of [[other.client, started.run], [client, 'run_00000000000000000000000000000000']]) {
      const unknown = failure(await c.callTool({ name: 'deploy_status', arguments: { run } }));
      assert.match(unknown.error, /^argument "run": /);
    }

    let cursor = 0;
    const lines = [];
    let s;
    for (;;) {
      s = structured(await client.callTool({ name: 'deploy_status', arguments: { run: started.run, cursor } }));
      assert.ok(s.cursor >= cursor);
      cursor = s.cursor;
      lines.push(...s.log_lines);
      if (s.outcome !== null) break;
      assert.equal(s.result, null);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    assert.equal(s.outcome, 'build_failed');
    assert.equal(s.build_status, 'failed');
    assert.equal(s.run, started.run);
    // Every line once, in order, cleaned as the waiting call's.
    assert.deepEqual(lines, ['Step 1/1 : RUN make', 'make: *** No rule to make target all']);
    assert.equal(s.result.outcome, 'build_failed');
    assert.equal(s.result.exit_code, 4);
    assert.deepEqual(s.result.log_tail, lines);
    // Read again from the start, the lines come back; by path, this server's run answers.
    const again = structured(await client.callTool({ name: 'deploy_status', arguments: { path: 'broken' } }));
    assert.deepEqual(again.log_lines, lines);
    assert.equal(again.run, started.run);
  } finally {
    await close();
    await other.close();
  }
});

test('secrets come back masked from every tool unless a changing tool asks with reveal', async () => {
  const { client, seen, close } = await connect();
  try {
    const listed = structured(await client.callTool({ name: 'resource_get', arguments: { kind: 'apps' } }));
    assert.deepEqual(listed.apps[0].env, { DATABASE_URL: '***', MODE: '***' });
    const one = structured(await client.callTool({ name: 'resource_get', arguments: { kind: 'databases', id: 'db_9' } }));
    assert.deepEqual([one.password, one.uri], ['***', 'postgres://u:***@db:5432/x']);
    const creds = structured(await client.callTool({
      name: 'resource_change', arguments: { kind: 'databases', verb: 'credentials', id: 'db_9' },
    }));
    assert.deepEqual([creds.password, creds.uri], ['***', 'postgres://u:***@db:5432/x']);
    const raw = structured(await client.callTool({
      name: 'api', arguments: { method: 'GET', path: '/api/v1/databases/db_9/credentials' },
    }));
    assert.equal(raw.body.password, '***');
    const app = structured(await client.callTool({ name: 'api', arguments: { method: 'GET', path: `/api/v1/apps/${APP}` } }));
    assert.deepEqual(app.body.env, { DATABASE_URL: '***', MODE: '***' });
    for (const m of seen) assert.ok(!m.includes('pw@') && !m.includes('"prod"'), m);

    const shown = structured(await client.callTool({
      name: 'api', arguments: { method: 'GET', path: '/api/v1/databases/db_9/credentials', reveal: true },
    }));
    assert.deepEqual([shown.body.password, shown.body.uri], ['pw', 'postgres://u:pw@db:5432/x']);
    const creds2 = structured(await client.callTool({
      name: 'resource_change', arguments: { kind: 'databases', verb: 'credentials', id: 'db_9', reveal: true },
    }));
    assert.equal(creds2.password, 'pw');
  } finally {
    await close();
  }
  // Under -read-only nothing can reveal.
  const ro = await connect(['-read-only']);
  try {
    const listed = structured(await ro.client.callTool({ name: 'resource_get', arguments: { kind: 'apps' } }));
    assert.deepEqual(listed.apps[0].env, { DATABASE_URL: '***', MODE: '***' });
    assert.match(failure(await ro.client.callTool({ name: 'db_env', arguments: { database: 'db_9', reveal: true } })).error,
      /unknown argument "reveal"/);
  } finally {
    await ro.close();
  }
});

test('concurrent env_set calls on one app keep every key', async () => {
  // The control plane takes the environment whole; reads answer late so the calls overlap.
  let stored = {};
  plane.route('GET', '/api/v1/apps/app_env', () => ({ delayMs: 30, body: { id: 'app_env', name: 'env', env: { ...stored } } }));
  plane.route('PATCH', '/api/v1/apps/app_env', (r) => { stored = JSON.parse(r.body).env; return { body: {} }; });
  const { client, close } = await connect();
  try {
    const keys = ['K1', 'K2', 'K3', 'K4', 'K5', 'K6', 'K7', 'K8'];
    const results = await Promise.all(keys.map((k) => client.callTool({
      name: 'env_set', arguments: { app: 'app_env', set: { [k]: 'v' } },
    })));
    for (const r of results) assert.equal(structured(r).app, 'app_env');
    assert.deepEqual(Object.keys(stored).sort(), keys);
    // Setting what is already there sends nothing.
    const patches = plane.sent('PATCH', '/api/v1/apps/app_env').length;
    const same = structured(await client.callTool({ name: 'env_set', arguments: { app: 'app_env', set: { K1: 'v' } } }));
    assert.deepEqual(same.changed, []);
    assert.equal(plane.sent('PATCH', '/api/v1/apps/app_env').length, patches);
    assert.match(failure(await client.callTool({ name: 'env_set', arguments: { app: 'app_env', set: { 'A=B': 'v' } } })).error,
      /"A=B"/);
  } finally {
    await close();
  }
});

test('a call\'s own path beats the server\'s -app, and results name the app and folder', async () => {
  const { client, close } = await connect(['-app', DEPLOYED]);
  try {
    const before = plane.sent('PATCH', `/api/v1/apps/${DEPLOYED}`).length;
    plane.route('PATCH', `/api/v1/apps/${APP}`, { body: {} });
    const r = structured(await client.callTool({ name: 'env_set', arguments: { path: 'web', set: { NEW: '1' } } }));
    assert.equal(r.app, APP);
    assert.equal(r.folder, path.join(project, 'web'));
    assert.equal(plane.sent('PATCH', `/api/v1/apps/${DEPLOYED}`).length, before);
    // Without a path of its own, the server's default holds.
    const s = structured(await client.callTool({ name: 'status', arguments: {} }));
    assert.equal(s.app, DEPLOYED);
  } finally {
    await close();
  }
});

test('folders outside the workspace are refused, and doctor writes nothing anywhere', async () => {
  const bare = path.join(project, 'bare');
  fs.mkdirSync(path.join(bare, 'node_modules', 'x'), { recursive: true });
  fs.writeFileSync(path.join(bare, 'package.json'), '{"scripts":{"start":"node ."}}');
  fs.writeFileSync(path.join(bare, 'node_modules', 'x', 'big.js'), 'x'.repeat(1000));
  const outside = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlik-mcp-outside-'));
  const { client, close } = await connect(['-read-only']);
  try {
    const r = structured(await client.callTool({ name: 'doctor', arguments: { path: 'bare' } }));
    assert.deepEqual(r.would_write, ['Dockerfile', '.dockerignore']);
    assert.ok(r.findings.some((f) => f.step === 'Build context' && /would write a Dockerfile/.test(f.text)),
      JSON.stringify(r.findings));
    assert.deepEqual(fs.readdirSync(bare).sort(), ['node_modules', 'package.json']);
    for (const p of ['..', outside, '/etc', 'web/../..']) {
      const refused = failure(await client.callTool({ name: 'doctor', arguments: { path: p } }));
      assert.match(refused.error, /outside the workspace/, p);
    }
    assert.deepEqual(fs.readdirSync(outside), []);
  } finally {
    await close();
    fs.rmSync(outside, { recursive: true, force: true });
    fs.rmSync(bare, { recursive: true, force: true });
  }
});

test('a server started in a home folder deploys nothing unless told which folder', async () => {
  const { client, close } = await connect([], { HOME: home }, home);
  try {
    const before = plane.requests.length;
    for (const tool of ['deploy', 'doctor']) {
      const r = failure(await client.callTool({ name: tool, arguments: {} }));
      assert.match(r.error, /"path" is needed/, tool);
      const named = failure(await client.callTool({ name: tool, arguments: { path: '.' } }));
      assert.match(named.error, /home folder/, tool);
    }
    assert.equal(plane.requests.length, before);
  } finally {
    await close();
  }
});

test('an out-of-date build starts, says so in its instructions and refuses every call', async () => {
  const oldHome = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlik-mcp-oldhome-'));
  fs.cpSync(path.join(home, '.vorlik'), path.join(oldHome, '.vorlik'), { recursive: true });
  plane.route('GET', '/newer/latest', { body: { name: 'vorlik-cli', version: '999.0.0' } });
  const { client, close } = await connect([], { HOME: oldHome, VORLIK_REGISTRY_URL: `${plane.url}/newer/latest` });
  try {
    assert.match(client.getInstructions(), /out of date — 999\.0\.0/);
    const before = plane.requests.length;
    const r = failure(await client.callTool({ name: 'whoami', arguments: {} }));
    assert.equal(r.exit_code, 6);
    assert.match(r.error, /out of date — 999\.0\.0 is available/);
    assert.equal(plane.requests.length, before);
  } finally {
    await close();
    fs.rmSync(oldHome, { recursive: true, force: true });
  }
});

test('-read-only with -tools naming a changing tool refuses to start', () => {
  const r = spawnSync(BINARY, ['mcp', '-read-only', '-tools', 'status,deploy'], {
    cwd: project, env: { HOME: home, PATH: process.env.PATH, VORLIK_SKIP_UPDATE_CHECK: '1' }, input: '', encoding: 'utf8',
  });
  assert.equal(r.status, 1);
  assert.match(r.stderr, /-read-only leaves out deploy/);
});

test('a client\'s workspace roots bound the folders a call may use', async () => {
  const transport = new StdioClientTransport({
    command: BINARY, args: ['mcp'], cwd: project,
    env: { HOME: home, PATH: process.env.PATH, VORLIK_SKIP_UPDATE_CHECK: '1' }, stderr: 'pipe',
  });
  const client = new Client({ name: 'vorlik-tests', version: '1.0.0' }, { capabilities: { roots: { listChanged: true } } });
  let roots = [{ uri: `file://${path.join(project, 'web')}`, name: 'web' }];
  let asked;
  let askedOnce = new Promise((resolve) => { asked = resolve; });
  client.setRequestHandler(ListRootsRequestSchema, async () => { asked(); return { roots }; });
  await client.connect(transport);
  try {
    await client.listTools();
    await askedOnce;
    // The server reads the answer before this ping.
    await client.ping();
    const inRoot = structured(await client.callTool({ name: 'env_get', arguments: {} }));
    assert.equal(inRoot.folder, path.join(project, 'web'));
    assert.match(failure(await client.callTool({ name: 'doctor', arguments: { path: path.join(project, 'site') } })).error,
      /outside the workspace/);

    roots = [{ uri: `file://${path.join(project, 'site')}` }];
    askedOnce = new Promise((resolve) => { asked = resolve; });
    await client.sendRootsListChanged();
    await askedOnce;
    await client.ping();
    const site = structured(await client.callTool({ name: 'doctor', arguments: {} }));
    assert.equal(site.folder, path.join(project, 'site'));
  } finally {
    await client.close();
  }
});

test('requests piped from a file get every answer before the server ends', async () => {
  const lines = [
    { jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {} } },
    { jsonrpc: '2.0', method: 'notifications/initialized' },
    { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'logs', arguments: { path: 'web', lines: 1 } } },
    { jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'whoami', arguments: {} } },
  ].map((m) => JSON.stringify(m)).join('\n');
  // Not spawnSync: the fake control plane answers from this very process.
  const child = spawn(BINARY, ['mcp'], {
    cwd: project, env: { HOME: home, PATH: process.env.PATH, VORLIK_SKIP_UPDATE_CHECK: '1' },
  });
  const r = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => { r.stdout += d; });
  child.stderr.on('data', (d) => { r.stderr += d; });
  child.stdin.end(`${lines}\n`);
  r.status = await new Promise((resolve) => child.on('close', resolve));
  assert.equal(r.status, 0, r.stderr);
  const answers = r.stdout.trim().split('\n').map((l) => JSON.parse(l));
  assert.deepEqual(answers.map((a) => a.id).sort(), [1, 2, 3]);
  assert.deepEqual(answers.find((a) => a.id === 2).result.structuredContent.lines, ['three']);
  assert.equal(answers.find((a) => a.id === 3).result.structuredContent.email, 'ada@example.com');
});

// A call refused for its arguments: its failure document, after checking nothing was sent.
async function refusedUnsent(client, name, args) {
  const before = plane.requests.length;
  const refused = failure(await client.callTool({ name, arguments: args }));
  assert.equal(plane.requests.length, before, `${name} sent a request`);
  return refused;
}

test('db_add attaches the database to the app it names, from any folder', async () => {
  const { client, close } = await connect();
  try {
    const before = plane.sent('POST', '/api/v1/databases').length;
    // The server's folder is linked to no app; the app named decides the database's name.
    const added = structured(await client.callTool({ name: 'db_add', arguments: { app: 'web' } }));
    assert.equal(added.app, APP);
    assert.equal(added.name, 'web-db');
    const sent = plane.sent('POST', '/api/v1/databases').slice(before).map((r) => JSON.parse(r.body));
    // No folder link and no default project: the project in force is "default", as for db add.
    assert.deepEqual(sent.map((b) => [b.name, b.project_id, b.storage_gb]), [['web-db', 'default', 10]]);
    // A size that is not a number of GB is refused before anything is sent.
    const lots = await refusedUnsent(client, 'db_add', { app: 'web', storage: 'lots' });
    assert.match(lots.error, /argument "storage" must be an integer/);
  } finally {
    await close();
  }
});

test('resource_change offers each kind\'s verbs and refuses another before sending', async () => {
  const { client, close } = await connect();
  try {
    const { tools } = await client.listTools();
    const schema = tools.find((t) => t.name === 'resource_change').inputSchema;
    for (const v of ['create', 'update', 'delete', 'credentials', 'deploy', 'restart']) {
      assert.ok(schema.properties.verb.enum.includes(v), v);
    }
    const databases = schema.allOf.find((r) => r.if.properties.kind.enum.includes('databases'));
    assert.deepEqual(databases.then.properties.verb.enum, ['create', 'delete', 'credentials']);
    assert.ok(!schema.properties.kind.enum.includes('regions'), 'a kind that cannot be changed');

    const wrong = await refusedUnsent(client, 'resource_change', { kind: 'databases', verb: 'deploy', id: 'db_9' });
    assert.equal(wrong.error,
      'argument "verb" must be one of "create", "delete", "credentials" when "kind" is "databases"');
  } finally {
    await close();
  }
});

test('failures speak of arguments, name the bad key and carry their remedy', async () => {
  const { client, close } = await connect();
  try {
    // The server's folder is linked to no app.
    const noApp = failure(await client.callTool({ name: 'status', arguments: {} }));
    assert.equal(noApp.error, 'no app is linked to this folder');
    assert.match(noApp.next, /argument "app"/);
    assert.ok(!/-app|NAME_OR_ID/.test(JSON.stringify(noApp)), JSON.stringify(noApp));
    const unknown = failure(await client.callTool({ name: 'logs', arguments: { app: 'nosuch' } }));
    assert.match(unknown.error, /no app named "nosuch"/);
    assert.match(unknown.next, /resource_get/);

    const key = await refusedUnsent(client, 'env_unset', { path: 'web', keys: ['MODE', 'A=B'], confirm: true });
    assert.match(key.error, /argument "keys": .*"A=B"/);
  } finally {
    await close();
  }
});

test('an app\'s logs and last build log are resources, listed, templated and read cleaned', async () => {
  const { client, close } = await connect();
  try {
    assert.deepEqual(client.getServerCapabilities().resources, { subscribe: true, listChanged: false });
    const { resourceTemplates } = await client.listResourceTemplates();
    assert.deepEqual(resourceTemplates.map((t) => [t.uriTemplate, t.mimeType]), [
      ['vorlik://apps/{app}/logs', 'text/plain'],
      ['vorlik://apps/{app}/build-log', 'text/plain'],
    ]);
    const { resources } = await client.listResources();
    assert.deepEqual(resources.map((r) => [r.uri, r.name]), [
      [`vorlik://apps/${APP}/logs`, 'web logs'],
      [`vorlik://apps/${APP}/build-log`, 'web build log'],
    ]);

    // By name or by id, as the templates say.
    const logs = await client.readResource({ uri: 'vorlik://apps/web/logs' });
    assert.deepEqual(logs.contents, [{ uri: 'vorlik://apps/web/logs', mimeType: 'text/plain', text: 'one\ntwo\nthree\n' }]);
    const build = await client.readResource({ uri: `vorlik://apps/${APP}/build-log` });
    assert.equal(build.contents[0].text, `${BUILD_LOG_CLEAN.join('\n')}\nDATABASE_URL=postgres://u:***@db/x\n`);

    await assert.rejects(client.readResource({ uri: 'vorlik://apps/web/secrets' }), /-32002/);
    await assert.rejects(client.readResource({ uri: 'vorlik://apps/nosuch/logs' }), /-32002.*no app named "nosuch"/);
    await assert.rejects(client.subscribeResource({ uri: 'vorlik://apps/web/logs' }), /-32602/);
  } finally {
    await close();
  }
});

test('a subscription to an app\'s build log hears of its lines while deploy builds it', { timeout: 30000 }, async () => {
  const { client, close } = await connect([], { VORLIK_WAIT_SCALE: '0.01' });
  try {
    const updates = [];
    client.setNotificationHandler(ResourceUpdatedNotificationSchema, (n) => { updates.push(n.params.uri); });
    const shopLog = `vorlik://apps/${DEPLOYED}/build-log`;
    await client.subscribeResource({ uri: shopLog });
    // Another app's build log hears nothing of this deploy.
    await client.subscribeResource({ uri: 'vorlik://apps/web/build-log' });
    structured(await client.callTool({ name: 'deploy', arguments: { path: 'shop' } }));
    assert.ok(updates.length >= 1, JSON.stringify(updates));
    assert.deepEqual([...new Set(updates)], [shopLog]);
    const read = await client.readResource({ uri: shopLog });
    assert.equal(read.contents[0].text, `${BUILD_LOG_CLEAN.join('\n')}\n`);

    await client.unsubscribeResource({ uri: shopLog });
    const heard = updates.length;
    structured(await client.callTool({ name: 'deploy', arguments: { path: 'shop' } }));
    await client.ping();
    assert.equal(updates.length, heard);
  } finally {
    await close();
  }
});

// A log whose lines carry times, as container platforms stamp them; a stack trace line has none.
const STAMPED_LOG = [
  '2026-01-01T10:00:00Z boot',
  '2026-01-01T10:05:00Z GET / 200',
  '2026-01-01T10:06:00Z Error: db down',
  '    at connect (db.js:1)',
  '2026-01-01T10:07:00Z GET / 500',
];

test('logs keeps the lines its since, until, grep and lines ask for, the newest within max_bytes', async () => {
  plane.route('GET', '/api/v1/apps/app_stamped/logs', { body: { logs: `${STAMPED_LOG.join('\n')}\n` } });
  // 100 lines of 20 bytes each with its line break: 2000 bytes.
  const noisy = Array.from({ length: 100 }, (_, i) => `line ${String(i).padStart(3, '0')} ..........`);
  plane.route('GET', '/api/v1/apps/app_noisy/logs', { body: { logs: noisy.join('\n') } });
  const { client, close } = await connect();
  try {
    const L = STAMPED_LOG;
    for (const [args, lines] of [
      [{}, L],
      [{ since: '2026-01-01T10:05:30Z' }, L.slice(2)],
      [{ until: '2026-01-01T10:05:00Z' }, L.slice(0, 2)],
      [{ since: '2026-01-01T11:05:30+01:00', until: '2026-01-01T10:06:00Z' }, [L[2], L[3]]],
      [{ grep: '(?i)error' }, [L[2]]],
      [{ grep: 'GET', since: '2026-01-01T10:05:00Z' }, [L[1], L[4]]],
      [{ lines: 2 }, L.slice(3)],
      // Every line is older than ten minutes ago.
      [{ since: '10m' }, []],
    ]) {
      const out = structured(await client.callTool({ name: 'logs', arguments: { app: 'app_stamped', ...args } }));
      assert.deepEqual(out.lines, lines, JSON.stringify(args));
      assert.equal(out.truncated, false, JSON.stringify(args));
      assert.equal(out.note, undefined);
    }

    const all = structured(await client.callTool({ name: 'logs', arguments: { app: 'app_noisy', lines: 1000 } }));
    assert.deepEqual(all.lines, noisy);
    assert.equal(all.truncated, false);
    // The default budget holds 200 lines of these; 1024 bytes hold the newest 51.
    const cut = structured(await client.callTool({ name: 'logs', arguments: { app: 'app_noisy', lines: 1000, max_bytes: 1024 } }));
    assert.deepEqual(cut.lines, noisy.slice(-51));
    assert.equal(cut.truncated, true);

    // Lines without times: a window filters nothing and says so.
    const untimed = structured(await client.callTool({ name: 'logs', arguments: { app: APP, since: '1h' } }));
    assert.deepEqual(untimed.lines, ['one', 'two', 'three']);
    assert.match(untimed.note, /carry no time/);
  } finally {
    await close();
  }
});

test('logs refuses a bad since, until or grep by name before asking for anything', async () => {
  const { client, close } = await connect();
  try {
    const before = plane.requests.length;
    for (const [args, named] of [
      [{ grep: '(' }, /^argument "grep": -grep: "\(" is not a pattern/],
      [{ grep: '' }, /^argument "grep": /],
      [{ since: 'yesterday' }, /^argument "since": .*RFC 3339.*"yesterday"/],
      [{ until: '2026-13-01T00:00:00Z' }, /^argument "until": /],
    ]) {
      const r = failure(await client.callTool({ name: 'logs', arguments: { app: 'app_stamped', ...args } }));
      assert.match(r.error, named, JSON.stringify(args));
    }
    assert.match(failure(await client.callTool({ name: 'logs', arguments: { app: APP, max_bytes: 10 } })).error,
      /"max_bytes" must be at least 1024/);
    assert.equal(plane.requests.length, before);
  } finally {
    await close();
  }
});

// Two deployments of APP: the one in force and an earlier one; a failed one between them.
const RELEASES = [
  { id: 'dep_3', status: 'success', image_url: 'registry.test/web:3', created_at: '2026-01-03T00:00:00Z' },
  { id: 'dep_2', status: 'failed', image_url: 'registry.test/web:2', created_at: '2026-01-02T00:00:00Z' },
  { id: 'dep_1', status: 'success', image_url: 'registry.test/web:1', created_at: '2026-01-01T00:00:00Z' },
];

test('releases lists the app\'s deployments newest first, the one in force current', async () => {
  plane.route('GET', `/api/v1/apps/${APP}/deployments`, { body: { deployments: RELEASES } });
  const { client, close } = await connect();
  try {
    const out = structured(await client.callTool({ name: 'releases', arguments: { path: 'web' } }));
    assert.deepEqual(out, {
      releases: RELEASES.map((r, i) => ({ id: r.id, status: r.status, image: r.image_url, created: r.created_at, current: i === 0 })),
      app: APP,
      folder: path.join(project, 'web'),
    });
    const { tools } = await client.listTools();
    const listed = tools.find((t) => t.name === 'releases');
    assert.equal(listed.annotations.readOnlyHint, true);
    assert.equal(listed.annotations.destructiveHint, false);
  } finally {
    await close();
  }
});

test('env_import sets the file\'s variables in one change and answers names only', async () => {
  let stored = { KEEP: 'same', OLD: 'gone-soon', API_KEY: 'old-secret' };
  plane.route('GET', '/api/v1/apps/app_dotenv', () => ({ body: { id: 'app_dotenv', name: 'dotenv', env: { ...stored } } }));
  plane.route('PATCH', '/api/v1/apps/app_dotenv', (r) => { stored = JSON.parse(r.body).env; return { body: {} }; });
  const text = [
    '# the app\'s settings',
    'export KEEP=same',
    'API_KEY="new-secret # not a comment"',
    "QUOTED='a \"b\" $c'",
    'MULTI="line one\\nline two"',
    'API_KEY="newer-secret"',
    '',
  ].join('\r\n');
  const { client, close } = await connect();
  try {
    const patched = () => plane.sent('PATCH', '/api/v1/apps/app_dotenv').length;
    const out = structured(await client.callTool({ name: 'env_import', arguments: { app: 'app_dotenv', text } }));
    assert.deepEqual(out, {
      added: ['MULTI', 'QUOTED'],
      changed: ['API_KEY'],
      unchanged: ['KEEP'],
      only_on_app: ['OLD'],
      repeated: ['API_KEY'],
      pruned: false,
      sent: true,
      app: 'app_dotenv',
      folder: project,
    });
    assert.deepEqual(stored, {
      KEEP: 'same', OLD: 'gone-soon', API_KEY: 'newer-secret', QUOTED: 'a "b" $c', MULTI: 'line one\nline two',
    });
    assert.equal(patched(), 1);

    // The same file again changes nothing and sends nothing.
    const again = structured(await client.callTool({ name: 'env_import', arguments: { app: 'app_dotenv', text } }));
    assert.equal(again.sent, false);
    assert.deepEqual(again.changed, []);
    assert.equal(patched(), 1);

    // prune removes what the file lacks, only when confirmed.
    const refused = failure(await client.callTool({ name: 'env_import', arguments: { app: 'app_dotenv', text, prune: true } }));
    assert.equal(refused.needs_confirm, true);
    assert.match(refused.error, /confirm: true/);
    assert.equal(patched(), 1);
    const pruned = structured(await client.callTool({
      name: 'env_import', arguments: { app: 'app_dotenv', text, prune: true, confirm: true },
    }));
    assert.deepEqual([pruned.only_on_app, pruned.pruned, pruned.sent], [['OLD'], true, true]);
    assert.equal(stored.OLD, undefined);
    assert.equal(stored.KEEP, 'same');
    assert.equal(patched(), 2);
    // No value reaches the agent, old or new.
    for (const secret of ['newer-secret', 'new-secret', 'old-secret', 'gone-soon', 'line one']) {
      assert.ok(![out, again, pruned].some((r) => JSON.stringify(r).includes(secret)), secret);
    }
  } finally {
    await close();
  }
});

test('env_import refuses a file with a line it cannot read, naming the line, and sends nothing', async () => {
  const { client, close } = await connect();
  try {
    const before = plane.requests.length;
    for (const [text, named] of [
      ['A=1\nnot a line\n', /^argument "text": line 2: /],
      ['A=1\n\nB="never closed\n', /^argument "text": line 3: /],
      ['A=1\n1BAD=x\n', /^argument "text": line 2: /],
      ['A=1\u0000\n', /^argument "text": line 1: .*NUL/],
    ]) {
      const r = failure(await client.callTool({ name: 'env_import', arguments: { app: 'app_dotenv', text, prune: true, confirm: true } }));
      assert.match(r.error, named, JSON.stringify(text));
      assert.match(r.error, /nothing was sent$/);
    }
    assert.equal(plane.requests.length, before);
  } finally {
    await close();
  }
});

test('rollback without confirm, to an unknown id, or to a failed one without force sends nothing', async () => {
  plane.route('GET', `/api/v1/apps/${DEPLOYED}/deployments`, { body: { deployments: RELEASES } });
  const { client, close } = await connect();
  try {
    const writes = () => plane.requests.filter((r) => r.method !== 'GET').length;
    const before = writes();
    const unconfirmed = failure(await client.callTool({ name: 'rollback', arguments: { path: 'shop' } }));
    assert.equal(unconfirmed.needs_confirm, true);
    assert.match(unconfirmed.error, /roll back.*confirm: true/);
    assert.equal(unconfirmed.app, DEPLOYED);
    for (const [args, error, next] of [
      [{ id: 'dep_9' }, /^no deployment "dep_9" for this app$/, /call releases/],
      [{ id: 'dep_2' }, /^deployment "dep_2" failed$/, /force: true/],
    ]) {
      const r = failure(await client.callTool({ name: 'rollback', arguments: { path: 'shop', confirm: true, ...args } }));
      assert.match(r.error, error);
      assert.match(r.next, next);
      assert.doesNotMatch(r.error + r.next, /-force|vorlik releases/);
    }
    assert.equal(writes(), before);
  } finally {
    await close();
  }
});

test('rollback points the app at the earlier image and rolls it out as redeploy does', { timeout: 30000 }, async () => {
  plane.route('GET', `/api/v1/apps/${DEPLOYED}/deployments`, { body: { deployments: RELEASES } });
  plane.route('PATCH', `/api/v1/apps/${DEPLOYED}`, { body: {} });
  plane.route('POST', `/api/v1/apps/${DEPLOYED}/deploy`, { body: { id: 'dep_4' } });
  plane.route('GET', '/api/v1/apps/app_refusing/deployments', { body: { deployments: RELEASES } });
  plane.route('PATCH', '/api/v1/apps/app_refusing', { status: 409, body: { error: 'a deploy is under way' } });
  const { client, close } = await connect([], { VORLIK_WAIT_SCALE: '0.01' });
  try {
    const patches = () => plane.sent('PATCH', `/api/v1/apps/${DEPLOYED}`).map((r) => JSON.parse(r.body));
    const rollouts = () => plane.sent('POST', `/api/v1/apps/${DEPLOYED}/deploy`).length;
    const out = structured(await client.callTool({ name: 'rollback', arguments: { path: 'shop', confirm: true } }));
    assert.deepEqual(
      [out.ok, out.outcome, out.exit_code, out.app_id, out.app, out.url, out.error],
      [true, 'live', 0, DEPLOYED, DEPLOYED, `${plane.url}/live`, ''],
    );
    // The failed deployment in between is passed over.
    assert.deepEqual(out.to, { id: 'dep_1', status: 'success', image: 'registry.test/web:1', created: '2026-01-01T00:00:00Z' });
    assert.equal(out.from_image, 'registry.test/web:3');
    assert.deepEqual(patches(), [{ image_url: 'registry.test/web:1' }]);
    assert.equal(rollouts(), 1);

    const forced = structured(await client.callTool({ name: 'rollback', arguments: { path: 'shop', id: 'dep_2', force: true, confirm: true } }));
    assert.equal(forced.to.id, 'dep_2');
    assert.deepEqual(patches().at(-1), { image_url: 'registry.test/web:2' });
    assert.equal(rollouts(), 2);

    const started = structured(await client.callTool({ name: 'rollback', arguments: { path: 'shop', id: 'dep_1', confirm: true, wait: false } }));
    assert.equal(started.outcome, 'detached');
    assert.match(started.run, /^run_[0-9a-f]{32}$/);
    assert.equal(started.to.id, 'dep_1');
    let status;
    do {
      status = structured(await client.callTool({ name: 'deploy_status', arguments: { run: started.run } }));
    } while (status.outcome === null);
    assert.equal(status.outcome, 'live', JSON.stringify(status));
    assert.equal(rollouts(), 3);

    // What the control plane answers a refused change is the result; nothing is rolled out.
    const refused = await client.callTool({ name: 'rollback', arguments: { app: 'app_refusing', confirm: true } });
    assert.equal(refused.isError, true);
    assert.equal(refused.structuredContent.ok, false);
    assert.match(refused.structuredContent.error, /a deploy is under way/);
    assert.equal(plane.sent('POST', '/api/v1/apps/app_refusing/deploy').length, 0);
  } finally {
    await close();
  }
});
