// A real self-update seen in the browser, in each language: the program built as 1.0.0 finds the
// signed 1.0.1 on the feed server (the Settings item carries its dot), installs it, and the build
// that replaced it greets the page with "what's new". The Settings page's updates panel is
// driven throughout: its check, the release's size and notes, the options and the install button,
// and on the new build "up to date". The feed is signed here with the build
// folder's test key, which both test programs trust. Every state is also a screenshot.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createPrivateKey, createHash, sign } from 'node:crypto';
import { chmodSync, copyFileSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';

import { launchBrowser, tempDir } from './backend.mjs';
import { callBackend, waitUntil } from './desk.mjs';
import { screenshot } from './screenshots.mjs';
import { texts } from './texts.mjs';

const { QV_V100, QV_V101, QV_FEED_LAUNCHER, QV_TEST_FEED_KEY } = process.env;
const NOTES = { en: 'Faster backups', ru: 'Быстрее бэкапы' };

// Lines of a child's output as they come, one promise at a time.
function lineReader(stream) {
  const waiting = [];
  const got = [];
  createInterface({ input: stream }).on('line', (l) => (waiting.length ? waiting.shift()(l) : got.push(l)));
  return (ms = 60000) =>
    new Promise((resolve, reject) => {
      if (got.length) return resolve(got.shift());
      const timer = setTimeout(() => reject(new Error('no line in time')), ms);
      waiting.push((l) => {
        clearTimeout(timer);
        resolve(l);
      });
    });
}

// The update source: the feed for "stable" announcing 1.0.1 with `artifact` for this computer.
function publish(site, artifact) {
  mkdirSync(join(site, 'files'), { recursive: true });
  writeFileSync(join(site, 'files', 'quorvel-1.0.1'), artifact);
  const feed = JSON.stringify({
    schemaVersion: 1,
    version: '1.0.1',
    channel: 'stable',
    publishedAt: '2026-12-01T10:00:00Z',
    notes: NOTES,
    artifacts: [
      {
        platform: 'linux',
        arch: process.arch === 'x64' ? 'amd64' : process.arch,
        url: 'files/quorvel-1.0.1',
        filename: 'quorvel',
        size: artifact.length,
        sha256: createHash('sha256').update(artifact).digest('hex'),
      },
    ],
  });
  const key = createPrivateKey(readFileSync(QV_TEST_FEED_KEY));
  const signature = sign(null, Buffer.from(`Quorvel update feed v1\n${feed}`), key);
  writeFileSync(join(site, 'stable.json'), feed);
  writeFileSync(join(site, 'stable.json.sig'), `${signature.toString('base64')}\n`);
}

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

for (const lang of ['ru', 'en']) {
  test(`an update found, installed and announced (${lang})`, async () => {
    const t = texts(lang);
    const dir = tempDir();
    const bin = join(dir.path, 'bin');
    const exe = join(bin, 'quorvel');
    const site = join(dir.path, 'site');
    mkdirSync(bin);
    copyFileSync(QV_V100, exe);
    chmodSync(exe, 0o755);
    const v101 = readFileSync(QV_V101);
    publish(site, v101);

    const feed = spawn(QV_FEED_LAUNCHER, [site], { stdio: ['pipe', 'pipe', 'inherit'] });
    const feedUrl = JSON.parse(await lineReader(feed.stdout)(10000)).url;
    const env = {
      ...process.env,
      BACKUP_DATA_DIR: join(dir.path, 'data'),
      BACKUP_SECRETS: 'file',
      XDG_CONFIG_HOME: join(dir.path, 'config'),
      QUORVEL_UPDATE_URL: feedUrl,
    };
    const app = spawn(exe, ['--serve'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    const nextLine = lineReader(app.stdout);
    const context = await browser.newContext({
      locale: lang === 'ru' ? 'ru-RU' : 'en-US',
      viewport: { width: 1180, height: 760 },
    });
    try {
      const first = await nextLine(20000);
      const page = await context.newPage();
      await page.goto(first);
      await page.locator('.nav-item', { hasText: t('nav.settings') }).waitFor();
      assert.equal(await page.locator('.nav-dot').count(), 0, 'no dot before an update is known');

      // The updates panel: the installed version, then a check from the panel finds 1.0.1 with
      // its size, notes and the button that installs it.
      await page.locator('.nav-item', { hasText: t('nav.settings') }).click();
      const panel = page
        .locator('section.panel')
        .filter({ has: page.getByRole('heading', { name: t('upd.title'), exact: true }) });
      const line = panel.getByTestId('upd-state');
      const button = (key) => panel.getByRole('button', { name: t(key), exact: true });
      const box = (key) => panel.getByRole('checkbox', { name: t(key), exact: true });
      const shot = async (state) => {
        await panel.evaluate((el) => el.scrollIntoView({ block: 'start' }));
        await screenshot(page, 'settings', `updates-${state}`, lang);
      };
      await line.waitFor();
      assert.equal(await line.textContent(), t('upd.current', { version: '1.0.0' }));
      assert.equal(await panel.getByTestId('upd-last-check').count(), 0, 'never checked');
      await shot('idle');

      await button('upd.checkNow').click();
      await panel.locator('[data-testid="upd-state"][data-state="available"]').waitFor();
      const [before] = t('upd.available', { version: '1.0.1', size: '\0' }).split('\0');
      assert.ok((await line.textContent()).startsWith(before), await line.textContent());
      assert.equal(await panel.getByTestId('upd-notes').textContent(), NOTES[lang]);
      await panel.getByTestId('upd-last-check').waitFor();
      assert.equal(await button('upd.checkNow').count(), 1);
      await page.locator('.nav-dot').waitFor();
      await screenshot(page, 'shell', 'update-available', lang);
      await shot('available');

      // Without automatic checks, installing without asking means nothing and is dimmed.
      await box('upd.optCheck').uncheck();
      await waitUntil(() => box('upd.optInstall').isDisabled(), 'the install option dimmed', 10000);
      assert.equal((await callBackend(page, first, 'UpdateService', 'Info')).settings.manual, true);
      await shot('manual');
      await box('upd.optCheck').check();
      await waitUntil(async () => !(await box('upd.optInstall').isDisabled()), 'the install option back', 10000);
      assert.equal((await callBackend(page, first, 'UpdateService', 'Info')).settings.manual, false);

      await button('upd.install').click();
      const second = await nextLine(90000);
      assert.match(second, /^http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]{64}$/);
      assert.notEqual(second, first);
      assert.deepEqual(readFileSync(exe), v101, 'the program is 1.0.1 now');
      await waitUntil(() => readdirSync(bin).length === 1, 'nothing left beside the program', 10000);

      await page.goto(second);
      const dialog = page.getByRole('dialog');
      await dialog.waitFor();
      assert.equal(await dialog.getByText(t('upd.whatsNew', { version: '1.0.1' })).count(), 1);
      assert.equal(await dialog.getByText(t('upd.whatsNewFrom', { version: '1.0.0' })).count(), 1);
      assert.equal(await dialog.getByText(NOTES[lang]).count(), 1);
      await screenshot(page, 'whatsnew', 'after-update', lang);
      await dialog.getByRole('button', { name: t('upd.ok') }).click();
      await dialog.waitFor({ state: 'detached' });
      const info = await callBackend(page, second, 'UpdateService', 'Info');
      assert.equal(info.current, '1.0.1');
      assert.equal(info.justUpdated, null);

      // The new build's panel: its version, then a check that finds nothing newer.
      await page.locator('.nav-item', { hasText: t('nav.settings') }).click();
      const after = page
        .locator('section.panel')
        .filter({ has: page.getByRole('heading', { name: t('upd.title'), exact: true }) });
      await after.getByTestId('upd-state').waitFor();
      assert.equal(await after.getByTestId('upd-state').textContent(), t('upd.current', { version: '1.0.1' }));
      await after.getByRole('button', { name: t('upd.checkNow'), exact: true }).click();
      await after.locator('[data-testid="upd-state"][data-state="uptodate"]').waitFor();
      assert.equal(await after.getByTestId('upd-state').textContent(), t('upd.upToDate', { version: '1.0.1' }));
      await after.getByTestId('upd-last-check').waitFor();
      assert.equal(await after.getByTestId('upd-notes').count(), 0);
      await after.getByRole('checkbox', { name: t('upd.optBeta'), exact: true }).check();
      await waitUntil(
        async () => (await callBackend(page, second, 'UpdateService', 'Info')).settings.beta,
        'the beta channel chosen',
        10000,
      );
      await after.evaluate((el) => el.scrollIntoView({ block: 'start' }));
      await screenshot(page, 'settings', 'updates-uptodate', lang);
    } finally {
      await context.close();
      // Whichever build runs now is asked to quit, then the feed server goes.
      spawnSync(exe, ['--quit'], { env, timeout: 30000 });
      // The output closes once every build that shared it has ended.
      await new Promise((done) => {
        if (app.stdout.closed) return done();
        const timer = setTimeout(done, 30000);
        app.stdout.once('close', () => {
          clearTimeout(timer);
          done();
        });
      });
      feed.stdin.end();
      dir.remove();
    }
  });
}
