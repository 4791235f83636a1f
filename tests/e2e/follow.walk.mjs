// The page follows work it did not start, over `quorvel --serve` with real peers, in each
// language. Settings stays open while the first backup runs (started behind the page, as another
// window would): the Archive panel turns from "will be created" to the archive's details, and the
// copy's "Copy now" from disabled to enabled, without a reload and without losing what is being
// typed. Then a backup made with the card's button, its log left open, is followed by a run the
// page's buttons did not start (in English the schedule, due a minute later; in Russian "Back up
// all" from another socket, as the tray does it): the open log shows that run's lines only,
// exactly the lines the backend holds for it.
// CTest BrowserFollow.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, startBackend, tempDir } from './backend.mjs';
import { addShop, callBackend, desktopUser, waitUntil, ZERO } from './desk.mjs';
import { startBrowserAndPeers } from './peers.mjs';
import { screenshot } from './screenshots.mjs';
import { texts } from './texts.mjs';

let browser;
let peers;
before(async () => {
  [browser, peers] = await startBrowserAndPeers(launchBrowser);
});
after(async () => {
  await browser?.close();
  await peers?.stop();
});

/** "HH:MM" in UTC of the first whole minute at least `lead` ms from now, and that moment. */
function slotAfter(lead) {
  const at = new Date(Math.ceil((Date.now() + lead) / 60000) * 60000);
  const two = (n) => String(n).padStart(2, '0');
  return { at, time: `${two(at.getUTCHours())}:${two(at.getUTCMinutes())}` };
}

async function walk(lang, { scheduled }) {
  const t = texts(lang);
  const dir = tempDir();
  const { env } = desktopUser(dir.path);
  const dataDir = join(dir.path, 'data');
  // The schedule's clock is the backend's local time: UTC here, as the slot is computed.
  const backend = await startBackend(dataDir, { ...env, TZ: 'UTC' });
  const context = await browser.newContext({
    locale: lang === 'ru' ? 'ru-RU' : 'en-US',
    viewport: { width: 1180, height: 760 },
  });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const call = (service, method, args) => callBackend(page, backend.url, service, method, args);
  const nav = (item) => page.locator('.sidebar').getByRole('button', { name: t(item), exact: true }).click();
  const section = (title) => page.locator('section.panel').filter({ has: page.getByRole('heading', { name: t(title), exact: true }) });
  const archive = section('settings.archive');
  const copies = section('copies.title');
  const retention = section('settings.retention');
  const dialog = page.locator('.dialog');
  const showPanel = (panel) =>
    panel.evaluate((el) => {
      const body = el.closest('.page-body');
      body.scrollTop += el.getBoundingClientRect().top - body.getBoundingClientRect().top - 16;
    });

  try {
    await page.goto(backend.url);
    await page.getByRole('heading', { level: 1, name: t('projects.title') }).waitFor();
    await call('AppService', 'SetLanguage', [lang]);
    await page.reload();
    const { project } = await addShop(call, peers, 'Shop');
    const drive = join(dir.path, 'drive');
    mkdirSync(drive);
    const blank = { id: '', name: '', kind: 'folder', path: '', serverId: '', endpoint: '', bucket: '', prefix: '', region: '', keyId: '', enabled: true, status: null, created: ZERO };
    await call('ArchiveService', 'SaveCopy', [{ ...blank, name: 'Drive', path: drive }, '']);

    // Settings before the first backup: no archive yet, nothing to copy.
    await nav('settings.title');
    await archive.getByText(t('settings.archiveNotCreated'), { exact: true }).waitFor();
    const sync = copies.getByRole('button', { name: t('copies.sync'), exact: true });
    assert.ok(await sync.isDisabled(), 'a copy cannot be made before the archive');
    assert.equal(await archive.getByTestId('check-row').count(), 0);
    // Typing under way in two panels: a folder and a retention rule, neither saved.
    await archive.getByRole('button', { name: t('settings.storageChange'), exact: true }).click();
    const typedFolder = join(dir.path, 'elsewhere');
    await archive.getByLabel(t('settings.storagePick'), { exact: true }).fill(typedFolder);
    await retention.getByLabel(t('settings.keepLast'), { exact: true }).fill('17');
    await showPanel(archive);
    await screenshot(page, 'settings', 'follow-before', lang);

    // The first backup, started elsewhere; the page stays as it is.
    await call('ProjectService', 'Start', [project.id]);
    await archive.getByText(t('settings.archiveCreated'), { exact: true }).waitFor({ timeout: 180000 });
    await archive.getByTestId('check-row').waitFor();
    await waitUntil(async () => !(await sync.isDisabled()), '"Copy now" to be enabled');
    assert.equal(await archive.getByText(t('settings.archiveNotCreated'), { exact: true }).count(), 0);
    assert.equal(await archive.getByLabel(t('settings.storagePick'), { exact: true }).inputValue(), typedFolder);
    assert.equal(await retention.getByLabel(t('settings.keepLast'), { exact: true }).inputValue(), '17');
    await showPanel(archive);
    await screenshot(page, 'settings', 'follow-after', lang);
    await archive.getByRole('button', { name: t('common.cancel'), exact: true }).click();

    const lastRun = async () => (await call('ProjectService', 'List')).find((p) => p.id === project.id).lastRun;
    const runs = async () => (await call('ProjectService', 'Running')) ?? [];
    const first = await lastRun();
    assert.equal(first?.status, 'ok', first?.message);

    // A backup with the card's button, its log open until it ends.
    await nav('projects.title');
    const card = page.getByRole('article', { name: 'Shop' });
    await card.getByRole('button', { name: t('project.backup') }).click();
    await card.getByRole('button', { name: t('project.log') }).click();
    await dialog.getByText(t('log.title', { name: 'Shop' }), { exact: true }).waitFor();
    await waitUntil(async () => (await lastRun()).started !== first.started && (await runs()).length === 0, 'the manual run to end', 180000);
    const manual = await lastRun();
    assert.equal(manual.status, 'ok', manual.message);
    const shown = () => dialog.locator('.log-line .log-text').allInnerTexts();
    const held = async () => (await call('ProjectService', 'State', [project.id])).lines.map((l) => l.text);
    await waitUntil(async () => JSON.stringify(await shown()) === JSON.stringify(await held()), 'the manual run\'s log');
    const manualLines = await shown();

    // A run the page's buttons did not start.
    if (scheduled) {
      const stored = (await call('ProjectService', 'List')).find((p) => p.id === project.id);
      const slot = slotAfter(45000);
      await call('ProjectService', 'Save', [{ ...stored, schedule: { mode: 'daily', time: slot.time, weekdays: null, hours: 6 } }]);
    } else {
      await call('AutomationService', 'BackupAll');
    }
    await waitUntil(async () => (await lastRun()).started !== manual.started && (await runs()).length === 0, 'the second run to end', 240000);
    const second = await lastRun();
    assert.equal(second.status, 'ok', second.message);
    const want = await held();
    await waitUntil(async () => JSON.stringify(await shown()) === JSON.stringify(want), 'the second run\'s log');
    const lines = await shown();
    assert.equal(lines.filter((l) => l === lines[0]).length, 1, `one run's start in ${lines.join(' | ')}`);
    assert.ok(lines.length < manualLines.length + want.length, 'the log holds one run');
    // the top of the log: the new run's first line, with nothing of the run before above it
    await dialog.locator('.log').evaluate((el) => (el.scrollTop = 0));
    await screenshot(page, 'log', scheduled ? 'after-scheduled' : 'after-backup-all', lang);
    await dialog.getByRole('button', { name: t('common.close') }).click();
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await backend.stop();
    dir.remove();
  }
}

test('A scheduled run after a manual one, and Settings during the first backup, in English', () => walk('en', { scheduled: true }));
test('"Back up all" after a manual run, and Settings during the first backup, in Russian', () => walk('ru', { scheduled: false }));
