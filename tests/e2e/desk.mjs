// What several browser tests share besides the backend: the backend's catalog texts, waiting for
// a condition, a desktop user of their own (home, Downloads named in user-dirs.dirs, and a
// stand-in xdg-open that records what it is asked to open), and holding back the answers to one
// operation on the page's socket so that a running state can be looked at.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

// The backend's catalog, read from its source, so that error notices can be compared exactly.
export const catalog = (() => {
  const src = readFileSync(new URL('../../src/i18n/catalog_table.cpp', import.meta.url), 'utf8');
  const out = {};
  const unq = (s) => JSON.parse(`"${s}"`);
  for (const m of src.matchAll(/\{"([\w.]+)",\s*"((?:[^"\\]|\\.)*)",\s*"((?:[^"\\]|\\.)*)"\}/g)) {
    out[m[1]] = { en: unq(m[2]), ru: unq(m[3]) };
  }
  return out;
})();

const raised = (s) => s.charAt(0).toUpperCase() + s.slice(1);
// A backend error as the page shows it: first letter upper case.
export const said = (key, lang) => raised(catalog[key][lang]);
// The start of such a text, up to its first value.
export const saidStart = (key, lang) => raised(catalog[key][lang].split('%')[0]);

export async function waitUntil(fn, what, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/**
 * A desktop user below `dir`: a home, an XDG config folder whose user-dirs.dirs names the
 * Downloads folder `downloads` (made only when `make` is set), and an xdg-open first on PATH that
 * writes one line per address. `env` is for the backend; `openedNow()` lists what was opened.
 */
export function desktopUser(dir, { downloads = 'Downloads', make = true } = {}) {
  const home = join(dir, 'home');
  const config = join(dir, 'config');
  const bin = join(dir, 'bin');
  const opened = join(dir, 'opened.txt');
  for (const d of [home, config, bin, ...(make ? [join(home, downloads)] : [])]) mkdirSync(d, { recursive: true });
  writeFileSync(join(config, 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="$HOME/${downloads}"\n`);
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  return {
    home,
    config,
    env: { HOME: home, XDG_CONFIG_HOME: config, PATH: `${bin}:${process.env.PATH}` },
    openedNow: () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []),
  };
}

/**
 * Routes the page's bridge socket in `context` and holds back the answers to `service.method`
 * calls made while `hold.on` is set; events and other answers pass. `release()` sends what was
 * held and stops holding. `calls` records every call of `service` the page makes ({method, args}).
 */
export async function holdReplies(context, service, method) {
  const calls = [];
  const hold = { on: false, ids: new Set(), queue: [] };
  await context.routeWebSocket(/\/bridge$/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((m) => {
      try {
        const call = JSON.parse(m);
        if (call.service === service) calls.push({ method: call.method, args: call.args });
        if (call.service === service && call.method === method && hold.on) hold.ids.add(call.id);
      } catch {
        // the token frame
      }
      server.send(m);
    });
    server.onMessage((m) => {
      try {
        const reply = JSON.parse(m);
        if (reply.id !== undefined && hold.ids.has(reply.id)) {
          hold.queue.push(() => ws.send(m));
          return;
        }
      } catch {
        // not JSON: passed on as it is
      }
      ws.send(m);
    });
  });
  const release = () => {
    hold.on = false;
    hold.ids.clear();
    for (const send of hold.queue.splice(0)) send();
  };
  return { calls, hold, release };
}

/**
 * Calls `service.method` on a bridge socket of its own, opened from `page` with the token of the
 * backend address `url`: for what a test sets up or reads behind the page. The result, or an error
 * naming the operation.
 */
export function callBackend(page, url, service, method, args = []) {
  return page.evaluate(
    ({ token, service, method, args }) =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(`ws://${location.host}/bridge`);
        ws.onopen = () => {
          ws.send(JSON.stringify({ token }));
          ws.send(JSON.stringify({ id: 1, service, method, args }));
        };
        ws.onmessage = (e) => {
          const m = JSON.parse(e.data);
          if (m.id !== 1) return;
          ws.close();
          m.ok ? resolve(m.result) : reject(new Error(`${service}.${method}: ${m.error}`));
        };
        ws.onerror = () => reject(new Error('socket failed'));
      }),
    { token: /#token=([0-9a-f]+)/.exec(url)[1], service, method, args },
  );
}

/** The zero time of the backend's records. */
export const ZERO = '0001-01-01T00:00:00Z';

/**
 * Behind the page, through `call(service, method, args)`: a server for the peers' sshd with its
 * host key trusted and the app key installed, and a project of the sample site (database from its
 * .env, no schedule) named `name`. Resolves with {server, project}.
 */
export async function addShop(call, peers, name) {
  const server = await call('ServerService', 'Save', [
    { id: '', name: 'Web', host: peers.host, port: peers.port, user: peers.user, authType: 'appkey', keyPath: '', color: '', notes: '', check: null, created: ZERO, setup: null },
  ]);
  await call('ServerService', 'Test', [server.id]);
  let tested = await call('ServerService', 'TrustHostKey', [server.id, peers.fingerprint]);
  if (tested.status !== 'ok') tested = await call('ServerService', 'InstallKey', [server.id, peers.password]);
  assert.equal(tested.status, 'ok', tested.message);
  const [site] = await call('ProjectService', 'Discover', [server.id]);
  const project = await call('ProjectService', 'Save', [
    {
      id: '', name, serverId: server.id, color: '', root: site.path, excludes: [],
      db: { mode: 'env', envPath: site.envPath, name: '' }, folder: '',
      schedule: { mode: 'off', time: '03:00', weekdays: null, hours: 6 },
      lastRun: null, lastSuccess: ZERO, created: ZERO,
    },
  ]);
  return { server, project };
}
