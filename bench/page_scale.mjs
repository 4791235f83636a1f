// How quick the page's screens are with an agency's worth of records, in Debian's Chromium: the
// page is the one the program carries (served by `quorvel --serve`), and its bridge socket is
// answered here with 500 projects on 100 servers and 40 snapshots a project. Prints, as medians of
// several rounds (min–max):
//   - per screen (Servers, Snapshots, Projects), the time from the click in the sidebar until the
//     screen's list is drawn and a frame has been painted (for Snapshots its list of projects; the
//     time until the chosen project's snapshots are drawn as well is shown apart);
//   - per keystroke in the search field of Projects and of Servers, the time from the key until
//     the list shows the new matches and a frame has been painted.
// It also leaves a screenshot of each screen next to the given folder (third argument).
// Usage: node bench/page_scale.mjs build/quorvel [rounds] [screenshot folder]
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

process.env.QV_PROGRAM ??= resolve(process.argv[2] ?? 'build/quorvel');
const { launchBrowser, startBackend } = await import('../tests/e2e/backend.mjs');
const rounds = Number(process.argv[3] ?? 5);
const shots = process.argv[4];

const PROJECTS = 500;
const SERVERS = 100;
const SNAPSHOTS = 40;
const hex = (prefix, i) => prefix + i.toString(16).padStart(15, '0');
const COLORS = ['#4f8cff', '#e5484d', '#30a46c', '#f5a524', '#8e4ec6', '#12a594', '#e93d82', '#6e56cf'];
const STATUSES = ['ok', 'ok', 'ok', 'warning', 'ok', 'error', 'ok', 'canceled'];
const WORDS = ['shop', 'blog', 'news', 'forum', 'crm', 'wiki', 'promo', 'docs', 'mail', 'store'];

const servers = Array.from({ length: SERVERS }, (_, i) => ({
  id: hex('a', i),
  name: `web-${String(i + 1).padStart(3, '0')}`,
  host: `203.0.113.${i + 1}`,
  port: 22,
  user: 'deploy',
  authType: 'appkey',
  keyPath: '',
  color: COLORS[i % COLORS.length],
  notes: i % 5 === 0 ? `rack ${i}` : '',
  check: { status: i % 9 === 0 ? 'error' : 'ok', message: i % 9 === 0 ? 'connection refused' : '', at: '2025-01-01T02:00:00Z', system: 'Debian 12' },
  created: '2025-01-01T00:00:00Z',
  setup: null,
}));

const projects = Array.from({ length: PROJECTS }, (_, i) => {
  const word = WORDS[i % WORDS.length];
  const name = `${word}-${String(i + 1).padStart(3, '0')}.example.com`;
  const status = STATUSES[i % STATUSES.length];
  return {
    id: hex('b', i),
    name,
    serverId: servers[i % SERVERS].id,
    color: COLORS[(i * 3) % COLORS.length],
    root: `~/www/${name}`,
    excludes: [],
    db: { mode: i % 2 ? 'env' : 'none', envPath: '.env', name: '' },
    folder: name,
    schedule: { mode: 'daily', time: '03:00', weekdays: null, hours: 0 },
    lastRun: {
      status,
      message: status === 'error' ? 'connection refused' : '',
      started: '2025-01-01T03:00:00Z',
      finished: '2025-01-01T03:01:00Z',
      files: 1000 + i,
      size: 50_000_000 + i * 1000,
      changed: 10,
      downloaded: 20_000,
      dbName: i % 2 ? 'db' : '',
      dbSize: i % 2 ? 12_000_000 : 0,
      warnings: status === 'warning' ? 2 : 0,
      snapshotId: hex('c', i),
      archived: 1,
    },
    lastSuccess: '2025-01-01T03:01:00Z',
    created: '2025-01-01T00:00:00Z',
  };
});
const nextRuns = Object.fromEntries(projects.map((p) => [p.id, '2099-01-02T03:00:00Z']));

function snapshots(projectId) {
  return Array.from({ length: SNAPSHOTS }, (_, i) => {
    const id = (projectId + i.toString(16).padStart(4, '0')).padEnd(64, '0');
    return {
      id,
      shortId: id.slice(0, 8),
      time: new Date(Date.UTC(2025, 0, 40 - i, 3, 1)).toISOString(),
      files: 1000 + i,
      size: 50_000_000,
      added: 20_000 * (i + 1),
      new: i,
      changed: 2 * i,
    };
  });
}

const ANSWERS = {
  'AppService.Info': () => ({ version: '0', dataDir: '/tmp', publicKey: '', keyPath: '', os: 'linux', language: 'en' }),
  'AppService.SetLanguage': () => null,
  'ProjectService.List': () => projects,
  'ServerService.List': () => servers,
  'AutomationService.NextRuns': () => nextRuns,
  'ProjectService.Running': () => [],
  'ArchiveService.Copies': () => [],
  'ArchiveService.Snapshots': (_source, projectId) => snapshots(projectId),
};

async function openPage(browser, url) {
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1180, height: 760 } });
  const page = await context.newPage();
  await page.routeWebSocket(/\/bridge$/, (ws) => {
    ws.onMessage((text) => {
      const msg = JSON.parse(text);
      if (msg.id === undefined) return; // the token
      const key = `${msg.service}.${msg.method}`;
      const answer = ANSWERS[key];
      if (answer) ws.send(JSON.stringify({ id: msg.id, ok: true, result: answer(...msg.args) }));
      else ws.send(JSON.stringify({ id: msg.id, ok: false, error: `unknown operation: ${key}` }));
    });
  });
  await page.goto(url);
  await page.locator('article.card').first().waitFor();
  return { page, context };
}

// In the page: clicks the sidebar's item `label` and resolves with the milliseconds until
// `selector` matches and the next frame has been painted.
function clickAndDraw([label, selector]) {
  const item = [...document.querySelectorAll('.sidebar .nav-item')].find((b) => b.textContent.trim() === label);
  const t0 = performance.now();
  item.click();
  return new Promise((done) => {
    const check = () => {
      if (document.querySelector(selector)) requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0)));
      else requestAnimationFrame(check);
    };
    check();
  });
}

// In the page: types `text` into the page's search field one key at a time; resolves with the
// milliseconds of each key until the next frame has been painted. The page filters and draws on
// the key's own turn (a state change renders before the next frame), so that frame shows it.
async function typeSearch(text) {
  const input = document.querySelector('.page-head input[type="search"]');
  input.focus();
  const times = [];
  const key = (value, data) => {
    const t0 = performance.now();
    input.value = value;
    input.dispatchEvent(new InputEvent('input', { bubbles: true, data, inputType: data ? 'insertText' : 'deleteContentBackward' }));
    return new Promise((done) => requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0))));
  };
  for (let i = 1; i <= text.length; i++) times.push(await key(text.slice(0, i), text[i - 1]));
  await key('', null);
  return times;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const report = (what, xs) =>
  console.log(`${what}: ${median(xs).toFixed(0)} ms (${Math.min(...xs).toFixed(0)}–${Math.max(...xs).toFixed(0)}, ${xs.length} samples)`);

const dir = mkdtempSync(join(tmpdir(), 'qv-bench-'));
const backend = await startBackend(join(dir, 'data'), { HOME: dir });
const browser = await launchBrowser();
const SCREENS = [
  ['Servers', 'article.card'],
  ['Snapshots', '.snap-project'],
  ['Projects', 'article.card'],
];
try {
  const times = Object.fromEntries(SCREENS.map(([name]) => [name, []]));
  const keys = { Projects: [], Servers: [] };
  const listed = [];
  for (let r = 0; r < rounds; r++) {
    const { page, context } = await openPage(browser, backend.url);
    for (let k = 0; k < 2; k++) {
      for (const [name, selector] of SCREENS) times[name].push(await page.evaluate(clickAndDraw, [name, selector]));
      // The snapshot list needs the archive's answer (here from this script, through the browser's
      // debugging link, which is slow with large answers); its time is shown apart.
      await page.evaluate(clickAndDraw, ['Servers', 'article.card']);
      listed.push(await page.evaluate(clickAndDraw, ['Snapshots', '.snap-row']));
    }
    await page.evaluate(clickAndDraw, ['Projects', 'article.card']);
    keys.Projects.push(...(await page.evaluate(typeSearch, 'shop-1')));
    await page.evaluate(clickAndDraw, ['Servers', 'article.card']);
    keys.Servers.push(...(await page.evaluate(typeSearch, 'web-05')));
    if (shots && r === 0) {
      mkdirSync(shots, { recursive: true });
      for (const [name, selector] of SCREENS) {
        await page.evaluate(clickAndDraw, [name, selector]);
        await page.screenshot({ path: join(shots, `scale-${name.toLowerCase()}.png`) });
      }
    }
    await context.close();
  }
  for (const [name] of SCREENS) report(`${name}: click to drawn (${PROJECTS} projects, ${SERVERS} servers)`, times[name]);
  report('Snapshots: click to the snapshot list drawn (40 snapshots)', listed);
  report('Projects: one key in the search', keys.Projects);
  report('Servers: one key in the search', keys.Servers);
} finally {
  await browser.close();
  await backend.stop();
  rmSync(dir, { recursive: true, force: true });
}
