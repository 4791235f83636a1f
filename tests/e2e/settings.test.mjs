// The Settings screen against the real backend, real servers and a real restic archive, as a new
// user meets it in each language: the password form before the first backup and the password the
// first backup then uses, show/hide/copy, a change after which only the new password opens the
// archive, a folder holding somebody else's archive, the retention rules, the archive check
// passing and then failing on a damaged archive, start at login, and every Open button, which a
// stand-in xdg-open records. Every state is also a screenshot.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, startBackend, tempDir } from './backend.mjs';
import { startBrowserAndPeers } from './peers.mjs';
import { addShop, callBackend, catalog, desktopUser, holdReplies, said, waitUntil } from './desk.mjs';
import { screenshot } from './screenshots.mjs';
import { texts } from './texts.mjs';


// Reads take no lock: the automation may be checking the new archive at the same moment.
function restic(repo, password, ...args) {
  return spawnSync('restic', ['-r', repo, '--no-cache', ...args], {
    env: { PATH: process.env.PATH, HOME: process.env.HOME ?? '/tmp', RESTIC_PASSWORD: password },
    encoding: 'utf8',
  });
}

let browser;
let peers;
before(async () => {
  [browser, peers] = await startBrowserAndPeers(launchBrowser);
});
after(async () => {
  await browser?.close();
  await peers?.stop();
});

async function settings(lang) {
  const t = texts(lang);
  const dir = tempDir();
  const user = desktopUser(dir.path);
  const { config, openedNow } = user;
  const dataDir = join(dir.path, 'data');
  const backend = await startBackend(dataDir, user.env);
  const context = await browser.newContext({
    locale: lang === 'ru' ? 'ru-RU' : 'en-US',
    viewport: { width: 1180, height: 760 },
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: `http://127.0.0.1:${backend.port}` });

  // Check answers held back while `held.on` is set, so that the running check can be looked at.
  const { hold: held, release } = await holdReplies(context, 'ArchiveService', 'Check');

  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  // A shot with the panel that the state is about at the top of the page's scrolled part.
  const shot = async (state, focus) => {
    await focus?.evaluate((el) => {
      const body = el.closest('.page-body');
      body.scrollTop += el.getBoundingClientRect().top - body.getBoundingClientRect().top - 16;
    });
    return screenshot(page, 'settings', state, lang);
  };
  const nav = (item) => page.locator('.sidebar').getByRole('button', { name: t(item), exact: true }).click();
  const notice = (text) => page.locator('.notice').filter({ hasText: text }).first();
  const clearNotices = () =>
    page.evaluate(() => {
      for (const b of document.querySelectorAll('.notice button')) b.click();
    });
  const panel = (title) => page.locator('section.panel').filter({ has: page.getByRole('heading', { name: title, exact: true }) });
  const call = (service, method, args) => callBackend(page, backend.url, service, method, args);

  try {
    await page.goto(backend.url);
    await page.getByRole('heading', { level: 1, name: t('projects.title') }).waitFor();
    await call('AppService', 'SetLanguage', [lang]);

    // A server with the app key and a project of the sample site, set up behind the page.
    const { project } = await addShop(call, peers, 'shop');
    const backUp = async () => {
      const before = (await call('ProjectService', 'List')).find((p) => p.id === project.id).lastRun?.started;
      await call('ProjectService', 'Start', [project.id]);
      const done = await waitUntil(async () => {
        const p = (await call('ProjectService', 'List')).find((x) => x.id === project.id);
        return p.lastRun && p.lastRun.started !== before && p.lastRun.status !== 'running' && p.lastRun;
      }, 'the backup', 120000);
      assert.equal(done.status, 'ok', done.message);
    };

    // Before the first backup: no archive, the text about the automatic password and the open form.
    await nav('settings.title');
    const pw = panel(t('settings.password'));
    const archive = panel(t('settings.archive'));
    await pw.getByText(t('settings.passwordAuto')).waitFor();
    assert.equal(await archive.getByText(t('settings.archiveNotCreated')).count(), 1);
    assert.equal(await archive.getByText(t('settings.storageDefault'), { exact: true }).count(), 1);
    assert.equal(await archive.getByTestId('check-row').count(), 0, 'no check before the archive exists');
    assert.match(await page.getByTestId('about').innerText(), /^Quorvel \S+ · \S.* · restic 0\.19\.1$/);
    assert.doesNotMatch(await page.getByTestId('about').innerText(), /https?:|www\./);
    await shot('password-auto', pw);

    const fresh = pw.getByLabel(t('settings.passwordNew'));
    const again = pw.getByLabel(t('settings.passwordRepeat'));
    const setBtn = pw.getByRole('button', { name: t('settings.passwordSet') });
    for (const input of [fresh, again]) {
      assert.equal(await input.getAttribute('type'), 'password');
      assert.equal(await input.getAttribute('autocomplete'), 'new-password');
      assert.equal(await input.getAttribute('spellcheck'), 'false');
    }
    // Length as the backend counts it: characters after trimming, an emoji being one.
    for (const [typed, enabled] of [
      ['abcdefghijk', false],
      ['  abcdefghijk  ', false],
      ['😀😁😂🤣😃😄', false],
      ['абвгдеёжзийк', true],
    ]) {
      await fresh.fill(typed);
      await again.fill('x');
      assert.equal(await setBtn.isEnabled(), enabled, `${typed} → ${enabled}`);
    }
    const first = 'Пароль-архив';
    assert.equal([...first].length, 12);
    await fresh.fill(first);
    await again.fill(`${first}!`);
    await pw.getByText(t('settings.passwordMismatch')).waitFor();
    await shot('password-mismatch', pw);
    await setBtn.click();
    await notice(t('settings.passwordMismatch')).waitFor();
    assert.equal(await fresh.inputValue(), first, 'a refused form keeps what was typed');
    await again.fill(first);
    assert.equal(await pw.getByText(t('settings.passwordMismatch')).count(), 0);
    await setBtn.click();
    await notice(t('settings.passwordChanged')).waitFor();

    // Stored: hidden as bullets, in a file here (BACKUP_SECRETS=file), shown, hidden, copied.
    const box = pw.getByTestId('password-box');
    await waitUntil(async () => (await box.count()) === 1, 'the stored password');
    const bullets = Array(8).fill('••••').join(' ');
    assert.equal(await box.innerText(), bullets);
    await pw.getByText(t('settings.passwordInFile')).waitFor();
    await clearNotices();
    await shot('password-stored', pw);
    await pw.getByRole('button', { name: t('settings.passwordShow') }).click();
    await waitUntil(async () => (await box.innerText()) === first, 'the revealed password');
    await shot('password-shown', pw);
    await pw.getByRole('button', { name: t('settings.passwordHide') }).click();
    assert.equal(await box.innerText(), bullets);
    await pw.getByRole('button', { name: t('settings.passwordCopy') }).click();
    await notice(t('settings.passwordCopied')).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), first);

    // The first backup makes the archive with that password.
    await backUp();
    const info = await call('ArchiveService', 'Info');
    assert.equal(info.exists, true);
    assert.equal(restic(info.path, first, '--no-lock', 'cat', 'config').status, 0, 'the chosen password opens the archive');

    // Shown again after leaving the page: the archive exists, the check row is there, never checked.
    await pw.getByRole('button', { name: t('settings.passwordShow') }).click();
    await waitUntil(async () => (await box.innerText()) === first, 'the revealed password');
    await nav('projects.title');
    await nav('settings.title');
    await archive.getByText(t('settings.archiveCreated')).waitFor();
    assert.equal(await box.innerText(), bullets, 'leaving the page forgets a revealed password');
    await archive.getByText(t('settings.checkNever')).waitFor();
    await clearNotices();
    await shot('archive-created', archive);

    // A change: Cancel clears the form; then only the new password opens the archive.
    const second = 'second password 2';
    await pw.getByRole('button', { name: t('settings.passwordChange') }).click();
    await fresh.fill(second);
    await again.fill(second);
    await shot('password-change', pw);
    await pw.getByRole('button', { name: t('common.cancel') }).click();
    assert.equal(await fresh.count(), 0);
    await pw.getByRole('button', { name: t('settings.passwordChange') }).click();
    assert.equal(await fresh.inputValue(), '', 'Cancel cleared the form');
    await fresh.fill(second);
    await nav('projects.title');
    await nav('settings.title');
    await pw.getByRole('button', { name: t('settings.passwordChange') }).click();
    assert.equal(await fresh.inputValue(), '', 'leaving the page cleared the form');
    await fresh.fill(second);
    await again.fill(second);
    await setBtn.click();
    await notice(t('settings.passwordChanged')).waitFor();
    await waitUntil(async () => (await fresh.count()) === 0, 'the form to close');
    assert.equal(restic(info.path, second, '--no-lock', 'cat', 'config').status, 0, 'the new password opens it');
    assert.equal(restic(info.path, first, '--no-lock', 'cat', 'config').status, 12, 'the old one does not');

    // The check: running, passed, then failed in red after a pack file is gone.
    const checkBtn = archive.getByRole('button', { name: t('settings.check') });
    held.on = true;
    await checkBtn.click();
    await archive.getByRole('button', { name: t('settings.checking') }).waitFor();
    assert.equal(await archive.getByRole('button', { name: t('settings.checking') }).isDisabled(), true);
    await clearNotices();
    await shot('check-running', archive);
    await waitUntil(() => held.queue.length > 0, 'the check to end', 120000);
    release();
    const okText = catalog['archive.checkOK'][lang].replace('%d%%', '5%');
    await notice(okText).waitFor();
    assert.ok((await archive.getByTestId('check-row').innerText()).includes(` — ${okText}`));
    await clearNotices();
    await shot('check-ok', archive);

    const packs = join(info.path, 'data');
    const sub = readdirSync(packs).find((d) => readdirSync(join(packs, d)).length > 0);
    rmSync(join(packs, sub, readdirSync(join(packs, sub))[0]));
    await checkBtn.click();
    const failed = archive.getByTestId('check-error');
    await failed.waitFor({ timeout: 120000 });
    // Drawn in the theme's error colour, whatever its exact value.
    const [drawn, errorColour] = await failed.evaluate((el) => {
      const probe = document.createElement('span');
      probe.style.color = 'var(--error)';
      document.body.append(probe);
      const colour = getComputedStyle(probe).color;
      probe.remove();
      return [getComputedStyle(el).color, colour];
    });
    assert.equal(drawn, errorColour);
    assert.equal((await call('ArchiveService', 'Info')).lastCheck.status, 'error');
    await page.locator('.notice-error').first().waitFor();
    await clearNotices();
    await shot('check-failed', archive);

    // Retention: Save only for a valid change; a slip is marked, never read as 0.
    const retention = panel(t('settings.retention'));
    const save = retention.getByRole('button', { name: t('common.save'), exact: true });
    const field = (key) => retention.getByLabel(t(key), { exact: true });
    assert.equal(await save.isEnabled(), false);
    await field('settings.keepDaily').fill('8');
    assert.equal(await save.isEnabled(), true);
    await field('settings.keepDaily').fill('7');
    assert.equal(await save.isEnabled(), false, 'the stored value typed back');
    for (const slip of ['', '1.5', '1000', '-1', '1e2']) {
      await field('settings.keepWeekly').fill(slip);
      assert.equal(await save.isEnabled(), false, `weekly "${slip}"`);
      assert.equal(await field('settings.keepWeekly').getAttribute('aria-invalid'), 'true', `weekly "${slip}"`);
    }
    await shot('retention-invalid', retention);
    await field('settings.keepWeekly').fill('0');
    await field('settings.keepDaily').fill('8');
    await shot('retention-changed', retention);
    await save.click();
    await notice(t('settings.retentionSaved')).waitFor();
    assert.equal(await save.isEnabled(), false);
    const stored = JSON.parse(readFileSync(join(dataDir, 'config.json'), 'utf8')).settings.retention;
    assert.deepEqual(stored, { last: 3, daily: 8, weekly: 0, monthly: 12 });
    for (const key of ['settings.keepLast', 'settings.keepDaily', 'settings.keepMonthly']) await field(key).fill('0');
    await save.click();
    await notice(said('store.retentionEmpty', lang)).waitFor();
    await nav('projects.title');
    await nav('settings.title');
    assert.equal(await field('settings.keepDaily').inputValue(), '8', 'the stored rules stay');
    assert.equal(await field('settings.keepWeekly').inputValue(), '0');

    // Start at login writes its entry and removes it.
    const autostart = page.getByRole('checkbox', { name: t('settings.autostart') });
    const entries = () => (existsSync(join(config, 'autostart')) ? readdirSync(join(config, 'autostart')) : []);
    assert.equal(await autostart.isChecked(), false);
    // A folder that cannot be written (here a file in its place): an error, and the reloaded state.
    writeFileSync(join(config, 'autostart'), '');
    await clearNotices();
    await autostart.click();
    await page.locator('.notice-error').first().waitFor();
    await waitUntil(async () => (await autostart.isEnabled()) && !(await autostart.isChecked()), 'the reloaded state');
    rmSync(join(config, 'autostart'));
    await autostart.check();
    await waitUntil(async () => entries().length === 1 && (await autostart.isChecked()), 'the autostart entry');
    await clearNotices();
    await shot('autostart-on', panel(t('settings.background')));
    assert.match(readFileSync(join(config, 'autostart', entries()[0]), 'utf8'), /^Exec=.*--hidden/m);
    await autostart.uncheck();
    await waitUntil(async () => entries().length === 0 && !(await autostart.isChecked()), 'the entry to go');

    // Every Open button reaches the file manager with its folder.
    const openIn = (title) => panel(title).getByRole('button', { name: t('settings.openFolder') }).click();
    const app = await call('AppService', 'Info');
    await openIn(t('settings.archive'));
    await openIn(t('settings.workDir'));
    await openIn(t('settings.dataDir'));
    await waitUntil(() => openedNow().length === 3, 'three folders opened');
    await shot('folders', panel(t('settings.workDir')));
    await panel(t('settings.appKey')).getByRole('button', { name: t('settings.copyPublicKey') }).click();
    await notice(t('key.copied')).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), app.publicKey);
    assert.deepEqual(openedNow(), [info.root, info.workDir, app.dataDir]);

    // Another folder, typed under --serve: a relative path is refused; a folder that holds an
    // archive made elsewhere leaves this computer without its password.
    await pw.getByRole('button', { name: t('settings.passwordShow') }).click();
    await waitUntil(async () => (await box.innerText()) === second, 'the revealed password');
    await archive.getByRole('button', { name: t('settings.storageChange') }).click();
    const path = archive.getByLabel(t('settings.storagePick'));
    assert.equal(await path.inputValue(), info.root);
    await clearNotices();
    await shot('storage-typed', archive);
    await path.fill('backups/here');
    await archive.getByRole('button', { name: t('common.save'), exact: true }).click();
    await notice(said('store.backupDirAbs', lang)).waitFor();
    const file = join(dir.path, 'a file');
    writeFileSync(file, '');
    await path.fill(file);
    await archive.getByRole('button', { name: t('common.save'), exact: true }).click();
    await notice(said('store.backupDirNotFolder', lang).replace('%s', file)).waitFor();
    const foreign = join(dir.path, 'nas');
    const foreignPassword = 'somebody else’s password';
    assert.equal(restic(join(foreign, 'archive'), foreignPassword, 'init').status, 0);
    await path.fill(foreign);
    await archive.getByRole('button', { name: t('common.save'), exact: true }).click();
    await notice(t('settings.storageChanged')).waitFor();
    await pw.getByText(t('settings.passwordMissing')).waitFor();
    assert.equal(await archive.getByTestId('archive-path').innerText(), join(foreign, 'archive'));
    assert.equal(await archive.getByText(t('settings.storageDefault'), { exact: true }).count(), 0);
    const existing = pw.getByLabel(t('settings.password'));
    assert.equal(await existing.getAttribute('autocomplete'), 'new-password');
    const savePw = pw.getByRole('button', { name: t('settings.passwordSave') });
    assert.equal(await savePw.isEnabled(), false);
    await clearNotices();
    await shot('password-missing', pw);
    await existing.fill('not the password');
    await savePw.click();
    await notice(said('run.archiveWrongPassword', lang)).waitFor();
    assert.equal(await existing.inputValue(), 'not the password', 'kept for a retry');
    await existing.fill(foreignPassword);
    await savePw.click();
    await notice(t('common.saved')).waitFor();
    await waitUntil(async () => (await box.count()) === 1, 'the stored state');
    assert.equal(await box.innerText(), bullets, 'the old folder’s revealed password is forgotten');
    await clearNotices();
    await shot('storage-nondefault', archive);

    // Back to the default folder: its archive and password are there again.
    await archive.getByRole('button', { name: t('settings.storageReset') }).click();
    await notice(t('settings.storageChanged')).waitFor();
    await archive.getByText(t('settings.storageDefault'), { exact: true }).waitFor();
    assert.equal(await archive.getByTestId('archive-path').innerText(), info.path);
    await pw.getByRole('button', { name: t('settings.passwordShow') }).click();
    await waitUntil(async () => (await box.innerText()) === second, 'the default archive’s password');

    assert.deepEqual(problems, []);
    assert.ok(!backend.stderr().includes(first) && !backend.stderr().includes(second), 'no password in the log');
  } finally {
    release();
    await context.close();
    await backend.stop();
    dir.remove();
  }
}

test('Settings in English', { timeout: 400000 }, () => settings('en'));
test('Settings in Russian', { timeout: 400000 }, () => settings('ru'));
