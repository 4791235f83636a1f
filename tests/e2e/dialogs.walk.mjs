// Every dialog with the keyboard alone, in both languages, against the real sshd, MariaDB and
// restic: the host-key question, the key install, the read-only access wizard, the restore
// dialog, the archive copy dialog and "what's new" after an update. Each is opened with the
// keyboard (Tab, Shift+Tab, Enter, Space), its main control is used, Escape closes it and the
// focus must be back on the control that opened it; no mouse and no element.click(). axe-core's
// WCAG 2.1 A/AA rules run on each dialog; no serious or critical finding may come back. Each
// state is left as a screenshot.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { axeFindings } from './axe.mjs';
import { launchBrowser, startBackend, tempDir } from './backend.mjs';
import { callBackend, desktopUser, waitUntil, ZERO } from './desk.mjs';
import { keyboard } from './keys.mjs';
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

async function walk(lang) {
  const t = texts(lang);
  const dir = tempDir();
  const user = desktopUser(dir.path);
  const dataDir = join(dir.path, 'data');
  let backend = await startBackend(dataDir, user.env);
  const context = await browser.newContext({ locale: lang === 'ru' ? 'ru-RU' : 'en-US', viewport: { width: 1180, height: 760 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const findings = {};
  const { key, now, tabTo } = keyboard(page, lang);
  const call = (service, method, args) => callBackend(page, backend.url, service, method, args);
  const dialog = page.locator('.dialog');
  const drawer = page.locator('.drawer');
  const check = async (screen, state) => {
    const found = await axeFindings(page);
    if (found.length) findings[`${screen}-${state}`] = found;
    await screenshot(page, screen, state, lang);
  };
  // Escape closes the dialog, and the focus is back on `opener`.
  const closesTo = async (opener, what) => {
    await key('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal((await now()).name, opener, `${lang}: after ${what} the focus is back on its opener`);
  };
  const inDialog = async (what) => assert.ok((await now()).inDialog, `${lang}: ${what} takes the focus`);
  const nav = async (item) => {
    await tabTo(t(item), { back: true });
    await key('Enter');
  };

  try {
    await page.goto(backend.url);
    await page.getByRole('heading', { level: 1, name: t('projects.title') }).waitFor();
    await call('AppService', 'SetLanguage', [lang]);
    // A server whose host key nobody has looked at yet.
    const server = await call('ServerService', 'Save', [
      { id: '', name: 'Web', host: peers.host, port: peers.port, user: peers.user, authType: 'appkey', keyPath: '', color: '', notes: '', check: null, created: ZERO, setup: null },
    ]);
    await page.reload();
    await page.getByRole('heading', { level: 1, name: t('projects.title') }).waitFor();

    // The host key: the server's drawer, Check; Escape is Cancel and gives the focus back to Check.
    await nav('nav.servers');
    await page.getByRole('article', { name: server.name }).waitFor();
    await tabTo(server.name);
    await key('Enter');
    await drawer.waitFor();
    const checkButton = t('servers.check');
    await tabTo(checkButton);
    await key('Enter');
    await dialog.getByText(t('hostkey.titleNew'), { exact: true }).waitFor({ timeout: 30000 });
    await inDialog('the host-key question');
    assert.equal((await now()).name, t('common.cancel'), `${lang}: the host-key question starts on Cancel`);
    await check('dialogs', 'hostkey');
    await closesTo(checkButton, 'the host-key question');

    // Again, and trusted with Space (Enter never trusts): the key install follows.
    await key('Enter');
    await dialog.getByText(t('hostkey.titleNew'), { exact: true }).waitFor({ timeout: 30000 });
    await tabTo(t('hostkey.trust'));
    await key('Enter');
    assert.equal(await dialog.getByText(t('hostkey.titleNew'), { exact: true }).count(), 1, `${lang}: Enter does not trust`);
    await key('Space');
    await dialog.getByText(t('pw.title'), { exact: true }).waitFor({ timeout: 30000 });
    const passwordLabel = t('pw.label', { target: `${peers.user}@${peers.host}` });
    assert.equal((await now()).name, passwordLabel, `${lang}: the password field takes the focus`);
    await check('dialogs', 'keyinstall');
    // A wrong password is told in the dialog; Escape then gives the focus back to Check.
    await page.keyboard.type('not-the-password');
    await key('Enter');
    await dialog.locator('.field-error').waitFor({ timeout: 30000 });
    await check('dialogs', 'keyinstall-error');
    await closesTo(checkButton, 'the key install');
    // Check again asks for the password at once; the right one installs the key. The field has
    // the focus the moment the dialog shows, so no key typed at once goes to the page behind.
    await key('Enter');
    await dialog.getByText(t('pw.title'), { exact: true }).waitFor({ timeout: 30000 });
    assert.equal((await now()).name, passwordLabel, `${lang}: the password field has the focus as the dialog shows`);
    await page.keyboard.type(peers.password);
    await key('Enter');
    await dialog.waitFor({ state: 'detached', timeout: 30000 });
    await drawer.locator('.badge').getByText(t('status.online')).waitFor({ timeout: 30000 });
    assert.ok((await now()).inDialog, `${lang}: after the install the focus stays in the drawer`);

    // The access wizard: a wrong administrator password is told; Escape goes back to its button.
    const setupButton = t('setupw.start');
    await tabTo(setupButton);
    await key('Enter');
    await dialog.waitFor();
    await inDialog('the access wizard');
    assert.equal((await now()).name, t('setupw.adminPassword'), `${lang}: the wizard starts on the password`);
    await check('dialogs', 'setup');
    await page.keyboard.type('not-the-password');
    await key('Enter');
    await dialog.locator('.field-error').waitFor({ timeout: 60000 });
    await check('dialogs', 'setup-error');
    await closesTo(setupButton, 'the access wizard');
    await key('Escape');
    await drawer.waitFor({ state: 'detached' });

    // A project with one backup, for the restore dialog.
    const [site] = await call('ProjectService', 'Discover', [server.id]);
    const project = await call('ProjectService', 'Save', [
      {
        id: '', name: 'Shop', serverId: server.id, color: '', root: site.path, excludes: [],
        db: { mode: 'env', envPath: site.envPath, name: '' }, folder: '',
        schedule: { mode: 'off', time: '03:00', weekdays: null, hours: 6 },
        lastRun: null, lastSuccess: ZERO, created: ZERO,
      },
    ]);
    await call('ProjectService', 'Start', [project.id]);
    await nav('nav.snapshots');
    await page.locator('.snap-row').first().waitFor({ timeout: 180000 });

    // Restore: opened from the row, a folder opened from the listing with Enter.
    const restoreButton = t('snapshots.restore');
    await tabTo(restoreButton);
    await key('Enter');
    await dialog.waitFor();
    await dialog.locator('.restore-row').first().waitFor({ timeout: 60000 });
    await inDialog('the restore dialog');
    await check('dialogs', 'restore');
    await tabTo('files', { prefix: true });
    await key('Enter');
    await dialog.locator('.crumb').filter({ hasText: 'files' }).waitFor({ timeout: 60000 });
    await dialog.locator('.restore-row').first().waitFor({ timeout: 60000 });
    // The row that opened the folder is gone: its first row has the focus, and the arrows,
    // Home and End move through the rows, also to one not drawn yet; Enter on the last one (a
    // file) chooses it.
    // All of the folder's entries, in the listing's order; the listing draws only those in view.
    const [snap] = await call('ArchiveService', 'Snapshots', ['', project.id]);
    const nodes = await call('ArchiveService', 'Ls', ['', snap.id, '/files']);
    const rows = nodes.map((n) => n.name.replace(/\s+/g, ' ').trim());
    assert.ok((await dialog.locator('.restore-row').count()) < rows.length, `${lang}: the folder is longer than the rows drawn`);
    const onRow = async (i, what) => assert.equal((await now()).name.startsWith(rows[i]), true, `${lang}: ${what} is on "${rows[i]}"`);
    await onRow(0, 'the opened folder');
    await key('ArrowDown');
    await onRow(1, 'Down');
    await key('End');
    await onRow(rows.length - 1, 'End');
    await key('Home');
    await onRow(0, 'Home');
    await key('End');
    await key('Enter');
    await dialog.locator('.restore-row.selected').waitFor();
    assert.equal(await dialog.locator('.restore-what > span').last().innerText(), nodes.at(-1).path);
    await check('dialogs', 'restore-folder');
    await closesTo(restoreButton, 'the restore dialog');

    // An archive copy: the kind chosen with the keyboard.
    await nav('nav.settings');
    const addCopy = t('copies.add');
    await tabTo(addCopy);
    await key('Enter');
    await dialog.waitFor();
    await inDialog('the copy dialog');
    await check('dialogs', 'copy');
    await tabTo(t('copies.kindServer'));
    await key('Enter');
    await waitUntil(
      async () => (await dialog.getByRole('button', { name: t('copies.kindServer'), exact: true }).getAttribute('aria-pressed')) === 'true',
      'the server kind chosen',
      10000,
    );
    await check('dialogs', 'copy-server');
    await closesTo(addCopy, 'the copy dialog');

    // "What's new" after an update: shown on its own with the focus in it; Escape dismisses it.
    const { current } = await call('UpdateService', 'Info');
    await backend.stop();
    writeFileSync(
      join(dataDir, 'updated.json'),
      JSON.stringify({ from: '0.0.1', to: current, notes: { en: 'Quicker lists.', ru: 'Списки быстрее.' } }),
    );
    backend = await startBackend(dataDir, user.env);
    await page.goto(backend.url);
    await dialog.getByText(t('upd.whatsNew', { version: current }), { exact: true }).waitFor();
    await inDialog("what's new");
    await check('dialogs', 'whatsnew');
    await tabTo(t('upd.ok'));
    await key('Tab');
    assert.ok((await now()).inDialog, `${lang}: Tab stays in "what's new"`);
    await key('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal((await call('UpdateService', 'Info')).justUpdated, null, `${lang}: Escape dismisses "what's new"`);
    await tabTo(t('nav.projects'));

    assert.deepEqual(findings, {}, `${lang}: axe findings`);
    assert.deepEqual(problems, []);
  } catch (e) {
    await screenshot(page, 'dialogs', 'failed', lang).catch(() => {});
    throw e;
  } finally {
    await context.close();
    await backend.stop();
    dir.remove();
  }
}

for (const lang of ['en', 'ru']) test(`every dialog by keyboard, and axe finds nothing serious (${lang})`, () => walk(lang));
