// How the restore dialog copes with a folder of 20,000 entries, against the real backend and a real
// restic archive: a snapshot is made here with restic of a working copy whose files/ folder holds
// 20,000 files, then, as medians of several rounds (min–max):
//   - the backend: ArchiveService.Ls of that folder, from the call leaving the page to its answer
//     arriving (restic ls, decoding, sorting, the bridge), and the answer's size;
//   - the page: from the click on the folder until its first rows are drawn and a frame has passed;
//   - scrolling the listing from top to bottom in 40 steps: the mean and worst time per step until
//     the new rows are drawn.
// Usage: node bench/snapshot_ls.mjs build/quorvel [rounds]
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

process.env.QV_PROGRAM ??= resolve(process.argv[2] ?? 'build/quorvel');
const { launchBrowser, startBackend } = await import('../tests/e2e/backend.mjs');
const rounds = Number(process.argv[3] ?? 5);
const ENTRIES = 20000;
const PASSWORD = 'bench password 1234';

const ZERO = '0001-01-01T00:00:00Z';
const SERVER = {
  id: 'a000000000000001', name: 'bench', host: '203.0.113.10', port: 22, user: 'deploy', authType: 'appkey',
  keyPath: '', color: '', notes: '', check: null, created: '2025-01-01T00:00:00Z', setup: null,
};
const PROJECT = {
  id: 'b000000000000001', name: 'Bench', serverId: SERVER.id, color: '#4f8cff', root: '~/www/bench', excludes: [],
  db: { mode: 'none', envPath: '.env', name: '' }, folder: 'Bench', schedule: null, lastRun: null,
  lastSuccess: ZERO, created: '2025-01-01T00:00:00Z',
};

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `${median(xs).toFixed(1)} ms (${Math.min(...xs).toFixed(1)}–${Math.max(...xs).toFixed(1)})`;

function restic(repo, ...args) {
  const r = spawnSync('restic', ['-r', repo, '--no-cache', ...args], {
    env: { PATH: process.env.PATH, HOME: process.env.HOME ?? '/tmp', RESTIC_PASSWORD: PASSWORD },
    encoding: 'utf8',
    maxBuffer: 64 << 20,
  });
  if (r.status !== 0) throw new Error(`restic ${args[0]}: ${r.stderr}`);
  return r.stdout;
}

const dir = mkdtempSync(join(tmpdir(), 'qv-bench-ls-'));
let backend;
let browser;
try {
  // The working copy and its snapshot, tagged as the program tags a project's snapshots.
  const work = join(dir, 'work');
  mkdirSync(join(work, 'files'), { recursive: true });
  mkdirSync(join(work, 'db'));
  for (let i = 0; i < ENTRIES; i++) {
    writeFileSync(join(work, 'files', `file-${String(i).padStart(5, '0')}-${(i * 7919) % 1000}.php`), `<?php // ${i}\n`);
  }
  writeFileSync(join(work, 'manifest.tsv'), '# bench\n');
  const repo = join(dir, 'backup', 'archive');
  mkdirSync(join(dir, 'backup'));
  restic(repo, 'init', '--repository-version', '2');
  spawnSync('restic', ['-r', repo, '--no-cache', 'backup', '--host', 'quorvel', '--tag', `qv:${PROJECT.id}`, '--', 'files', 'db', 'manifest.tsv'], {
    cwd: work,
    env: { PATH: process.env.PATH, HOME: process.env.HOME ?? '/tmp', RESTIC_PASSWORD: PASSWORD },
  });
  const [snap] = JSON.parse(restic(repo, 'snapshots', '--json'));

  const dataDir = join(dir, 'data');
  mkdirSync(dataDir);
  writeFileSync(
    join(dataDir, 'config.json'),
    JSON.stringify({ version: 1, settings: { language: 'en', backupDir: join(dir, 'backup') }, servers: [SERVER], projects: [PROJECT] }),
  );
  backend = await startBackend(dataDir, { HOME: join(dir, 'home') });
  browser = await launchBrowser();
  const page = await (await browser.newContext({ locale: 'en-US', viewport: { width: 1180, height: 760 } })).newPage();
  await page.goto(backend.url);
  const token = /#token=([0-9a-f]+)/.exec(backend.url)[1];
  const call = (service, method, args) =>
    page.evaluate(
      ({ token, service, method, args }) =>
        new Promise((resolve, reject) => {
          const ws = new WebSocket(`ws://${location.host}/bridge`);
          let sent = 0;
          ws.onopen = () => {
            ws.send(JSON.stringify({ token }));
            sent = performance.now();
            ws.send(JSON.stringify({ id: 1, service, method, args }));
          };
          ws.onmessage = (e) => {
            const took = performance.now() - sent;
            const m = JSON.parse(e.data);
            if (m.id !== 1) return;
            ws.close();
            m.ok ? resolve({ took, bytes: new Blob([e.data]).size, count: m.result?.length }) : reject(new Error(m.error));
          };
        }),
      { token, service, method, args },
    );
  await call('ArchiveService', 'SetPassword', [PASSWORD]);

  const backendTimes = [];
  let bytes = 0;
  for (let r = 0; r < rounds; r++) {
    const a = await call('ArchiveService', 'Ls', ['', snap.id, '/files']);
    if (a.count !== ENTRIES) throw new Error(`listed ${a.count} entries`);
    backendTimes.push(a.took);
    bytes = a.bytes;
  }

  await page.locator('.sidebar').getByRole('button', { name: 'Snapshots', exact: true }).click();
  const showTimes = [];
  const stepMeans = [];
  const stepWorst = [];
  for (let r = 0; r < rounds; r++) {
    await page.getByRole('button', { name: 'Restore…', exact: true }).first().click();
    const files = page.locator('.dialog .restore-row').filter({ hasText: 'files' }).first();
    await files.waitFor();
    showTimes.push(
      await files.evaluate(
        (el) =>
          new Promise((resolve) => {
            const t0 = performance.now();
            el.click();
            const wait = () => {
              const first = document.querySelector('.dialog .restore-row .restore-name');
              if (first && first.textContent.startsWith('file-')) {
                requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0)));
              } else requestAnimationFrame(wait);
            };
            requestAnimationFrame(wait);
          }),
      ),
    );
    const steps = await page.locator('.dialog .restore-list').evaluate(async (list) => {
      const out = [];
      const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r)));
      for (let i = 1; i <= 40; i++) {
        const t0 = performance.now();
        list.scrollTop = ((list.scrollHeight - list.clientHeight) * i) / 40;
        list.dispatchEvent(new Event('scroll'));
        await frame();
        out.push(performance.now() - t0);
      }
      return out;
    });
    stepMeans.push(steps.reduce((a, b) => a + b, 0) / steps.length);
    stepWorst.push(Math.max(...steps));
    await page.getByRole('button', { name: 'Cancel', exact: true }).click();
    await page.locator('.dialog').waitFor({ state: 'detached' });
  }

  console.log(`Ls of a folder with ${ENTRIES} entries, ${rounds} rounds (median, min–max):`);
  console.log(`  backend answer (restic ls, sort, bridge): ${fmt(backendTimes)}; answer size ${(bytes / 1024 / 1024).toFixed(2)} MiB`);
  console.log(`  page: click to first rows drawn:          ${fmt(showTimes)}`);
  console.log(`  page: its own share (the two medians' difference): ${(median(showTimes) - median(backendTimes)).toFixed(1)} ms`);
  console.log(`  page: scrolling, mean per step:           ${fmt(stepMeans)}`);
  console.log(`  page: scrolling, worst step:              ${fmt(stepWorst)}`);
} finally {
  await browser?.close();
  await backend?.stop();
  rmSync(dir, { recursive: true, force: true });
}
