// The archive copies panel of the Settings screen as a new user meets it, over `quorvel --serve`
// with real peers, in each language: the dialog before any server exists, a folder copy added
// before the first backup (a notice, not an error), the backend's own refusal shown in the
// dialog, a copy on one of the user's servers watched while it copies, an S3 copy on a TLS server,
// an edit that keeps the place and the stored secret key, a copy switched off (not copied on
// saving, still copied on demand), an unplugged drive, and a removal that leaves the data in
// place. Every state is a screenshot; no secret key reaches the configuration, the backend's
// error output or the page.
// Run with copies.walk.mjs (CTest BrowserCopies).
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, startBackend, tempDir } from './backend.mjs';
import { startBrowserAndPeers } from './peers.mjs';
import { addShop, callBackend, catalog, desktopUser, holdReplies, said, waitUntil } from './desk.mjs';
import { screenshot } from './screenshots.mjs';
import { texts } from './texts.mjs';

/**
 * The page's ArchiveService calls (method, arguments) and, while `hold.on` is set, its SyncCopy
 * answers held back until `release()`.
 */
async function watchArchiveCalls(context) {
  const bridge = await holdReplies(context, 'ArchiveService', 'SyncCopy');
  const synced = (id) => bridge.calls.filter((c) => c.method === 'SyncCopy' && c.args[0] === id).length;
  return { ...bridge, synced };
}

let browser;
let peers;
before(async () => {
  [browser, peers] = await startBrowserAndPeers(launchBrowser, { s3: true });
});
after(async () => {
  await browser?.close();
  await peers?.stop();
});

async function walk(lang) {
  const t = texts(lang);
  const dir = tempDir();
  const { env } = desktopUser(dir.path);
  const dataDir = join(dir.path, 'data');
  const s3 = { ...peers.s3, secret: `panel-secret-${lang}-${Math.random().toString(36).slice(2)}` };
  const backend = await startBackend(dataDir, { ...env, SSL_CERT_FILE: s3.ca });
  const context = await browser.newContext({
    locale: lang === 'ru' ? 'ru-RU' : 'en-US',
    viewport: { width: 1180, height: 760 },
  });
  const bridge = await watchArchiveCalls(context);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const call = (service, method, args) => callBackend(page, backend.url, service, method, args);
  const nav = (item) => page.locator('.sidebar').getByRole('button', { name: t(item), exact: true }).click();
  const notice = (text) => page.locator('.notice').filter({ hasText: text }).first();
  // A success notice; an error notice instead fails at once with its text.
  const succeeded = async (text, ms = 180000) => {
    const failed = page.locator('.notice-error').first();
    await waitUntil(async () => (await notice(text).count()) > 0 || (await failed.count()) > 0, text, ms);
    if (!(await notice(text).count())) assert.fail(`${text}: ${await failed.textContent()}`);
  };
  const clearNotices = () =>
    page.evaluate(() => {
      for (const b of document.querySelectorAll('.notice button')) b.click();
    });
  const panel = page.locator('section.panel').filter({ has: page.getByRole('heading', { name: t('copies.title'), exact: true }) });
  const row = (name) => panel.locator('.copy-row').filter({ has: page.locator('.copy-title').getByText(name, { exact: true }) });
  const state = (name) => row(name).getByTestId('copy-state');
  const dialog = page.getByRole('dialog');
  const field = (key) => dialog.getByLabel(t(key), { exact: true });
  const shot = async (name) => {
    if (!(await dialog.count())) {
      await panel.evaluate((el) => {
        const body = el.closest('.page-body');
        body.scrollTop += el.getBoundingClientRect().top - body.getBoundingClientRect().top - 16;
      });
    }
    return screenshot(page, 'settings', `copies-${name}`, lang);
  };
  const serverPlace = `panel-${lang}-${Date.now().toString(36)}`;
  const bucket = `qv-panel-${lang}-${Date.now().toString(36)}`;

  try {
    await page.goto(backend.url);
    await page.getByRole('heading', { level: 1, name: t('projects.title') }).waitFor();
    await call('AppService', 'SetLanguage', [lang]);
    await page.reload();

    await nav('settings.title');
    await panel.getByTestId('copies-empty').waitFor();
    assert.equal(await panel.getByTestId('copies-empty').textContent(), t('copies.empty'));
    assert.equal(await panel.getByText(t('copies.restoreHint')).count(), 0);
    await shot('empty');

    // Without servers a server copy cannot be made yet; Cancel leaves nothing behind.
    await panel.getByRole('button', { name: t('copies.add'), exact: true }).click();
    await dialog.getByRole('button', { name: t('copies.kindServer'), exact: true }).click();
    await dialog.getByTestId('no-servers').waitFor();
    assert.equal(await dialog.getByTestId('no-servers').textContent(), t('copies.noServers'));
    assert.ok(await dialog.getByRole('button', { name: t('copies.addAndCopy') }).isDisabled());
    await shot('dialog-no-servers');
    await dialog.getByRole('button', { name: t('common.cancel'), exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(bridge.calls.filter((c) => c.method === 'SaveCopy').length, 0);

    // A server with the app key and a project of the sample site, set up behind the page.
    const { server, project } = await addShop(call, peers, 'Shop');
    const drive = join(dir.path, 'drive');
    const usb = join(dir.path, 'usb');
    for (const d of [drive, usb]) mkdirSync(d);
    // Settings reads the servers again when it is shown.
    await nav('projects.title');
    await nav('settings.title');
    await panel.getByTestId('copies-empty').waitFor();


    // A folder copy before the first backup. Under --serve the folder is typed; the backend's
    // own refusal of a relative path shows in the dialog, which stays open.
    await panel.getByRole('button', { name: t('copies.add'), exact: true }).click();
    await dialog.getByRole('heading', { name: t('copies.dialogNew') }).waitFor();
    const add = dialog.getByRole('button', { name: t('copies.addAndCopy') });
    assert.ok(await add.isDisabled(), 'nothing to save yet');
    assert.equal(await dialog.getByRole('button', { name: t('common.choose') }).count(), 0);
    assert.equal(await dialog.getByRole('button', { name: t('copies.kindFolder'), exact: true }).getAttribute('aria-pressed'), 'true');
    await field('copies.folderPath').fill('relative/usb');
    await add.click();
    await dialog.locator('.copy-error').waitFor();
    assert.equal(await dialog.locator('.copy-error').textContent(), said('store.copyPath', lang));
    await shot('dialog-error');
    await field('copies.folderPath').fill(drive);
    await field('common.name').fill('Drive');
    // Enter takes the same way as the button
    await field('common.name').press('Enter');
    await dialog.waitFor({ state: 'detached' });
    await notice(said('archive.copyNoPrimary', lang)).waitFor();
    assert.equal(await page.locator('.notice-info').filter({ hasText: said('archive.copyNoPrimary', lang) }).count(), 1);
    assert.equal(await page.locator('.notice-error').count(), 0, 'a warning is no error');
    await waitUntil(async () => (await state('Drive').getAttribute('class')).includes('text-warn'), 'the warning on the row');
    // told as what it is, not as a failure
    assert.equal(await state('Drive').textContent(), said('archive.copyNoPrimary', lang));
    assert.equal(await row('Drive').locator('.mono').textContent(), drive);
    assert.ok(await row('Drive').getByRole('button', { name: t('copies.sync') }).isDisabled(), 'nothing to copy before the archive exists');
    await panel.getByText(t('copies.restoreHint')).waitFor();
    await clearNotices();
    await shot('warning');
    const [driveCopy] = await call('ArchiveService', 'Copies');
    assert.equal(bridge.synced(driveCopy.id), 1);

    // The first backup makes the archive and updates the enabled copy; the panel reads it again
    // when Settings is shown.
    await call('ProjectService', 'Start', [project.id]);
    await waitUntil(async () => !(await call('ProjectService', 'Running')).includes(project.id), 'the backup run', 300000);
    await nav('projects.title');
    await nav('settings.title');
    await waitUntil(async () => (await state('Drive').getAttribute('class'))?.includes('text-ok'), 'the copy made by the run');
    assert.ok(await row('Drive').getByRole('button', { name: t('copies.sync') }).isEnabled());

    // A copy on the server, watched while it copies.
    await panel.getByRole('button', { name: t('copies.add'), exact: true }).click();
    await dialog.getByRole('button', { name: t('copies.kindServer'), exact: true }).click();
    await dialog.getByText(t('copies.serverHint')).waitFor();
    assert.equal(await field('copies.server').inputValue(), server.id);
    assert.equal(await field('copies.server').locator('option').first().textContent(), `Web (${peers.host})`);
    assert.equal(await field('copies.serverPath').inputValue(), 'quorvel-archive');
    await field('copies.serverPath').fill(`~/${serverPlace}`);
    await field('common.name').fill('Server');
    await shot('dialog-server');
    bridge.hold.on = true;
    await add.click();
    await dialog.waitFor({ state: 'detached' });
    await waitUntil(async () => (await state('Server').textContent()) === t('copies.syncing'), 'the copy running');
    for (const name of [t('copies.sync'), t('copies.edit'), t('copies.delete')]) {
      assert.ok(await row('Server').getByRole('button', { name, exact: true }).isDisabled(), `${name} while copying`);
    }
    await shot('syncing');
    await waitUntil(() => bridge.hold.queue.length === 1, 'the held answer', 120000);
    bridge.release();
    await succeeded(t('copies.synced', { name: 'Server' }));
    await waitUntil(async () => (await state('Server').getAttribute('class')).includes('text-ok'), 'the server copy updated');
    assert.equal(await row('Server').locator('.mono').textContent(), `${peers.user}@${peers.host}:~/${serverPlace}`);
    assert.ok(existsSync(join(peers.home, serverPlace, 'config')), 'the repository is on the server');

    // An S3 copy: the built-in cloud first, then any S3-compatible one. The secret is needed for a
    // new copy and goes without the blanks around it.
    await clearNotices();
    await panel.getByRole('button', { name: t('copies.add'), exact: true }).click();
    await dialog.getByRole('button', { name: t('copies.kindS3'), exact: true }).click();
    assert.equal(await field('copies.provider').inputValue(), 'yandex');
    assert.equal(await field('copies.endpoint').count(), 0, 'the built-in cloud has its endpoint');
    await shot('dialog-s3-builtin');
    await field('copies.provider').selectOption('other');
    assert.equal(await field('copies.endpoint').inputValue(), '');
    assert.equal(await field('copies.region').inputValue(), '');
    await field('copies.endpoint').fill(s3.endpoint);
    await field('copies.bucket').fill(bucket);
    await field('copies.prefix').fill('site/archive');
    await field('copies.keyId').fill(s3.keyId);
    await field('common.name').fill('Cloud');
    assert.ok(await add.isDisabled(), 'a new cloud copy needs its secret key');
    await field('copies.secret').fill(`  ${s3.secret} `);
    assert.equal(await field('copies.secret').getAttribute('type'), 'password');
    await shot('dialog-s3');
    await add.click();
    await dialog.waitFor({ state: 'detached' });
    await succeeded(t('copies.synced', { name: 'Cloud' }));
    const cloudWhere = `${s3.endpoint.replace(/^https:\/\//, '')}/${bucket}/site/archive`;
    assert.equal(await row('Cloud').locator('.mono').textContent(), cloudWhere);
    const saves = bridge.calls.filter((c) => c.method === 'SaveCopy');
    assert.deepEqual(saves.map((c) => c.args[1]), ['', '', '', s3.secret]);

    // Editing: the place is fixed, the name is not, and an empty secret keeps the stored one
    // (the enabled copy is copied again with it).
    await clearNotices();
    await row('Cloud').getByRole('button', { name: t('copies.edit'), exact: true }).click();
    await dialog.getByRole('heading', { name: t('copies.dialogEdit') }).waitFor();
    for (const key of ['copies.provider', 'copies.endpoint', 'copies.region', 'copies.bucket', 'copies.prefix']) {
      assert.ok(await field(key).isDisabled(), `${key} is fixed`);
    }
    assert.equal(await field('copies.provider').inputValue(), 'other');
    assert.equal(await field('copies.endpoint').inputValue(), s3.endpoint);
    for (const kind of ['copies.kindFolder', 'copies.kindServer', 'copies.kindS3']) {
      assert.ok(await dialog.getByRole('button', { name: t(kind), exact: true }).isDisabled());
    }
    assert.ok(await field('copies.keyId').isEnabled());
    assert.equal(await field('copies.secret').inputValue(), '');
    assert.equal(await field('copies.secret').getAttribute('placeholder'), t('copies.secretKeep'));
    assert.equal(await dialog.locator('input[type=password]').count(), 1, 'no copy password anywhere');
    await dialog.getByText(t('copies.whereLocked')).waitFor();
    await field('common.name').fill('Cloud 2');
    await shot('dialog-edit');
    await dialog.getByRole('button', { name: t('common.save'), exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    await succeeded(t('copies.synced', { name: 'Cloud 2' }));
    assert.equal(await row('Cloud 2').locator('.mono').textContent(), cloudWhere);
    assert.equal(bridge.calls.filter((c) => c.method === 'SaveCopy').at(-1).args[1], '');

    // Switched off: saving does not copy it; "Copy now" still does.
    await clearNotices();
    const before = bridge.synced(driveCopy.id);
    await row('Drive').getByRole('button', { name: t('copies.edit'), exact: true }).click();
    assert.equal(await field('copies.folderPath').inputValue(), drive);
    assert.ok(await field('copies.folderPath').isDisabled());
    await dialog.getByLabel(t('copies.enabled')).uncheck();
    await dialog.getByRole('button', { name: t('common.save'), exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    await row('Drive').getByText(t('copies.paused'), { exact: true }).waitFor();
    await page.waitForTimeout(500);
    assert.equal(bridge.synced(driveCopy.id), before, 'a copy switched off is not copied on saving');
    assert.ok((await state('Drive').getAttribute('class')).includes('text-ok'));
    await shot('paused');
    await row('Drive').getByRole('button', { name: t('copies.sync'), exact: true }).click();
    await succeeded(t('copies.synced', { name: 'Drive' }));
    assert.equal(bridge.synced(driveCopy.id), before + 1);

    // An unplugged drive: the update fails with the backend's words, on the row and as an error.
    await clearNotices();
    await panel.getByRole('button', { name: t('copies.add'), exact: true }).click();
    await field('copies.folderPath').fill(usb);
    await field('common.name').fill('USB');
    await add.click();
    await succeeded(t('copies.synced', { name: 'USB' }));
    rmSync(usb, { recursive: true });
    await clearNotices();
    await row('USB').getByRole('button', { name: t('copies.sync'), exact: true }).click();
    const unplugged = said('run.archiveUnavailable', lang).replace('%s', usb);
    await page.locator('.notice-error').filter({ hasText: unplugged }).waitFor();
    await waitUntil(async () => (await state('USB').getAttribute('class')).includes('text-error'), 'the failed row');
    assert.ok((await state('USB').textContent()).endsWith(`: ${catalog['run.archiveUnavailable'][lang].replace('%s', usb)}`));
    assert.ok(!existsSync(usb), 'nothing is made where the drive was');
    await clearNotices();
    await shot('error');

    // Removing asks first; the data stays where it is.
    await row('Server').getByRole('button', { name: t('copies.delete'), exact: true }).click();
    await row('Server').getByText(t('copies.deleteConfirm')).waitFor();
    await shot('confirm');
    await row('Server').getByRole('button', { name: t('common.no'), exact: true }).click();
    await row('Server').getByRole('button', { name: t('copies.edit'), exact: true }).waitFor();
    await row('Server').getByRole('button', { name: t('copies.delete'), exact: true }).click();
    await row('Server').getByRole('button', { name: t('copies.delete'), exact: true }).click();
    await row('Server').waitFor({ state: 'detached' });
    assert.deepEqual((await call('ArchiveService', 'Copies')).map((c) => c.name), ['Drive', 'Cloud 2', 'USB']);
    assert.ok(existsSync(join(peers.home, serverPlace, 'config')), 'the removed copy keeps its data');
    await shot('list');

    // No secret key in the configuration, on the backend's error output or in the page.
    const dom = await page.evaluate(
      () => document.documentElement.outerHTML + [...document.querySelectorAll('input')].map((i) => i.value).join('\n'),
    );
    for (const [where, text] of [
      ['config.json', readFileSync(join(dataDir, 'config.json'), 'utf8')],
      ['stderr', backend.stderr()],
      ['the page', dom],
    ]) {
      assert.ok(!text.includes(s3.secret), `the secret key in ${where}`);
    }
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await backend.stop();
    rmSync(join(peers.home, serverPlace), { recursive: true, force: true });
    dir.remove();
  }
}

test('Archive copies panel in English', () => walk('en'));
test('Archive copies panel in Russian', () => walk('ru'));
