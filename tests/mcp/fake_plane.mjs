// A scripted stand-in for the control plane on 127.0.0.1: routes answer with fixed bodies or
// handlers (answering at once or after `delayMs`), every request is recorded, and a held route
// answers only when released.
import http from 'node:http';

export async function startFakePlane() {
  const routes = new Map();
  const requests = [];
  const waiters = [];
  const held = [];
  let heldClosed;
  const closedOnce = new Promise((resolve) => { heldClosed = resolve; });
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const path = req.url.split('?')[0];
      const r = { method: req.method, path, url: req.url, headers: req.headers, body };
      requests.push(r);
      for (const w of [...waiters]) {
        if (w.method === r.method && w.path === r.path) {
          waiters.splice(waiters.indexOf(w), 1);
          w.resolve(r);
        }
      }
      const route = routes.get(`${req.method} ${path}`);
      if (!route) {
        res.writeHead(404, { 'content-type': 'application/json' });
        res.end('{"error":"not found"}');
        return;
      }
      if (route.hold) {
        held.push(res);
        res.on('close', () => heldClosed(r));
        return;
      }
      const answer = typeof route === 'function' ? route(r) : route;
      const reply = () => {
        res.writeHead(answer.status ?? 200, { 'content-type': 'application/json' });
        res.end(typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body ?? {}));
      };
      // An answer with `delayMs` comes that much later, as a slow control plane's would.
      if (answer.delayMs) setTimeout(reply, answer.delayMs);
      else reply();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    route(method, path, answer) { routes.set(`${method} ${path}`, answer); },
    hold(method, path) { routes.set(`${method} ${path}`, { hold: true }); },
    requests,
    // Resolves once the client hangs up on a held request.
    heldClosed() { return closedOnce; },
    sent(method, path) { return requests.filter((r) => r.method === method && r.path === path); },
    // Resolves with the first request to method/path from now on (or one already received).
    nextRequest(method, path) {
      const seen = requests.find((r) => r.method === method && r.path === path);
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve) => waiters.push({ method, path, resolve }));
    },
    async close() {
      for (const res of held) res.destroy();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
