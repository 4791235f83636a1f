// How fast the page's log dialog is with a full log, in Debian's Chromium: the page is the one the
// program carries (served by `quorvel --serve`), and its bridge socket is answered here, so the
// number and timing of log lines are ours. Prints, as medians of several rounds (min–max):
//   - opening the dialog on 3,000 lines already held (received while it was closed);
//   - opening it when the lines come with the `State` answer (nothing held yet);
//   - a burst of 1,000 new lines into the open dialog, from the first frame sent until the last
//     line is drawn and a frame has passed (the log stays at 3,000 lines and follows the bottom);
//   - for comparison, the same burst while the dialog is closed: the share of the bridge, of this
//     script's stand-in for the backend, and of the run state.
// Usage: node bench/page_log.mjs build/quorvel [rounds]
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

process.env.QV_PROGRAM ??= resolve(process.argv[2] ?? 'build/quorvel');
const { launchBrowser, startBackend } = await import('../tests/e2e/backend.mjs');
const rounds = Number(process.argv[3] ?? 7);

const PROJECT = {
  id: 'b000000000000001',
  name: 'Bench',
  serverId: 'a000000000000001',
  color: '#4f8cff',
  root: '~/www/bench.example.com',
  excludes: [],
  db: { mode: 'none', envPath: '.env', name: '' },
  folder: 'Bench',
  schedule: null,
  lastRun: null,
  lastSuccess: '0001-01-01T00:00:00Z',
  created: '2025-01-01T00:00:00Z',
};
const SERVER = {
  id: PROJECT.serverId,
  name: 'bench',
  host: '203.0.113.10',
  port: 22,
  user: 'deploy',
  authType: 'appkey',
  keyPath: '',
  color: '',
  notes: '',
  check: null,
  created: '2025-01-01T00:00:00Z',
  setup: null,
};
const LEVELS = ['info', 'info', 'info', 'ok', 'warn', 'info', 'error'];

function line(i, tag) {
  const level = LEVELS[i % LEVELS.length];
  const long = i % 10 === 0 ? ' /var/www/bench.example.com/wp-content/uploads/2024/11/a-rather-long-file-name.jpg' : '';
  return {
    projectId: PROJECT.id,
    time: new Date(Date.UTC(2025, 0, 1, 10, 0, i % 60)).toISOString(),
    level,
    text: `${tag} ${i}: downloaded data/d${i % 12}/f${i}.bin (${(i * 7919) % 4000} bytes)${long}`,
  };
}
const lines = (n, tag) => Array.from({ length: n }, (_, i) => line(i, tag));

/** A page whose bridge is answered by `answers`; returns the page and a way to send events. */
async function openPage(browser, url, answers) {
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1180, height: 760 } });
  const page = await context.newPage();
  let socket;
  await page.routeWebSocket(/\/bridge$/, (ws) => {
    socket = ws;
    ws.onMessage((text) => {
      const msg = JSON.parse(text);
      if (msg.id === undefined) return; // the token
      const key = `${msg.service}.${msg.method}`;
      if (key in answers) ws.send(JSON.stringify({ id: msg.id, ok: true, result: answers[key](...msg.args) }));
      else ws.send(JSON.stringify({ id: msg.id, ok: false, error: `unknown operation: ${key}` }));
    });
  });
  await page.goto(url);
  await page.getByRole('article', { name: PROJECT.name }).waitFor();
  const send = (event, data) => socket.send(JSON.stringify({ event, data }));
  return { page, context, send };
}

function answers(stateLines) {
  return {
    'AppService.Info': () => ({ version: '0', dataDir: '/tmp', publicKey: '', keyPath: '', os: 'linux', language: 'en' }),
    'AppService.SetLanguage': () => null,
    'ProjectService.List': () => [PROJECT],
    'ServerService.List': () => [SERVER],
    'AutomationService.NextRuns': () => ({}),
    'ProjectService.Running': () => [PROJECT.id],
    'ProjectService.State': () => ({
      running: true,
      lines: stateLines,
      progress: { projectId: PROJECT.id, phase: 'files', done: 1, total: 2 },
    }),
  };
}

// In the page: clicks the log button and resolves with the milliseconds until `count` lines are
// drawn and the next frame has been painted.
function openAndCount(count) {
  const t0 = performance.now();
  document.querySelector('article.card button[aria-label="Log"]').click();
  return new Promise((done) => {
    const check = () => {
      if (document.querySelectorAll('.log .log-line').length >= count) {
        requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0)));
      } else {
        requestAnimationFrame(check);
      }
    };
    check();
  });
}

// In the page: resolves with the wall-clock time at which the line `last` is drawn and a frame has
// passed, and how many lines the log then holds and whether it shows its bottom.
function waitForLine(last) {
  return new Promise((done) => {
    const check = () => {
      const log = document.querySelector('.log');
      const lastLine = log?.lastElementChild?.querySelector('.log-text')?.textContent ?? '';
      if (lastLine.startsWith(last)) {
        requestAnimationFrame(() =>
          setTimeout(() =>
            done({
              at: Date.now(),
              count: log.children.length,
              atBottom: log.scrollHeight - log.scrollTop - log.clientHeight < 40,
            }),
          ),
        );
      } else {
        requestAnimationFrame(check);
      }
    };
    check();
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const report = (what, xs) =>
  console.log(`${what}: ${median(xs).toFixed(0)} ms (${Math.min(...xs).toFixed(0)}–${Math.max(...xs).toFixed(0)}, ${xs.length} rounds)`);

const dir = mkdtempSync(join(tmpdir(), 'qv-bench-'));
const backend = await startBackend(join(dir, 'data'), { HOME: dir });
const browser = await launchBrowser();
try {
  const held = [];
  const loaded = [];
  const burst = [];
  const closed = [];
  for (let r = 0; r < rounds; r++) {
    // 3,000 lines arrive while the dialog is closed; opening draws them.
    {
      const { page, context, send } = await openPage(browser, backend.url, answers([]));
      for (const l of lines(3000, 'held')) send('backup:log', l);
      send('backup:progress', { projectId: PROJECT.id, phase: 'files', done: 1, total: 4 });
      await page.locator('.card .run-progress-text').getByText('25%').waitFor();

      // For comparison, 1,000 lines while the dialog is closed: what the bridge and the run
      // state cost without the dialog (a progress report after them tells when they are in).
      const closedStart = Date.now();
      for (const l of lines(1000, 'closed')) send('backup:log', l);
      send('backup:progress', { projectId: PROJECT.id, phase: 'files', done: 2, total: 4 });
      await page.locator('.card .run-progress-text').getByText('50%').waitFor();
      closed.push(Date.now() - closedStart);

      held.push(await page.evaluate(openAndCount, 3000));

      // Then 1,000 more in one burst into the open dialog.
      const start = Date.now();
      const extra = lines(1000, 'burst');
      for (const l of extra) send('backup:log', l);
      const end = await page.evaluate(waitForLine, 'burst 999:');
      if (end.count !== 3000 || !end.atBottom) throw new Error(`after the burst: ${JSON.stringify(end)}`);
      burst.push(end.at - start);
      await context.close();
    }
    // Nothing held: the dialog asks `State`, whose answer brings 3,000 lines.
    {
      const { page, context } = await openPage(browser, backend.url, answers(lines(3000, 'state')));
      loaded.push(await page.evaluate(openAndCount, 3000));
      await context.close();
    }
  }
  report('open the log on 3,000 held lines', held);
  report('open the log, 3,000 lines from State', loaded);
  report('absorb a burst of 1,000 lines (log at 3,000)', burst);
  report('the same burst with the log closed (bridge and run state only)', closed);
} finally {
  await browser.close();
  await backend.stop();
  rmSync(dir, { recursive: true, force: true });
}
