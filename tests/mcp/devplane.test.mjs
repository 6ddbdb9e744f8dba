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
// "localhost", which browsers and curl resolve to loopback and Node's resolver may not.
function getOnLoopback(url) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: u.port, path: u.pathname, headers: { Host: u.host } },
      (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); }).on('error', reject);
  });
}

let work;
let devplane;
const settings = {};

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlik-mcp-devplane-'));
  fs.cpSync(path.join(ROOT, 'examples/hello'), path.join(work, 'hello'), { recursive: true });
  fs.mkdirSync(path.join(work, 'home'));
  devplane = spawn(DEVPLANE, ['-addr', '127.0.0.1:0', '-data', path.join(work, 'data'),
    '-build-pace', '20ms', '-rollout', '300ms'], { stdio: ['ignore', 'pipe', 'inherit'] });
  // Its first three lines are the settings to export.
  const lines = readline.createInterface({ input: devplane.stdout });
  for await (const line of lines) {
    const m = /^(VORLIK_[A-Z_]+)=(.*)$/.exec(line);
    if (m) settings[m[1]] = m[2];
    if (Object.keys(settings).length === 3) break;
  }
  devplane.stdout.resume();
  assert.ok(settings.VORLIK_API_URL && settings.VORLIK_API_TOKEN, 'the devplane did not start');
});

after(() => {
  devplane?.kill('SIGTERM');
  fs.rmSync(work, { recursive: true, force: true });
});

// A client of a server started in `cwd`, with the tools listed as hosts list them.
async function connect(cwd = work, home = path.join(work, 'home')) {
  const transport = new StdioClientTransport({
    command: BINARY,
    args: ['mcp'],
    cwd,
    env: {
      HOME: home,
      PATH: process.env.PATH,
      VORLIK_API_URL: settings.VORLIK_API_URL,
      VORLIK_API_TOKEN: settings.VORLIK_API_TOKEN,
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
