// The read-only access wizard over `quorvel --serve` against a real sshd, sudo, setfacl and
// MariaDB, in each language: an administrator without sudo rights (the fields stay), a plan with a missing
// folder (Set up stays disabled), a site whose .env names a foreign database server (named and
// marked in the plan before the password fields, Set up waits for the user to confirm it, and a
// .env changed after the check is refused), the setup run watched while its log fills, the drawer's done
// state, a failed undo and the undo that brings the old login back. Every state is a screenshot;
// no administrator password reaches the address bar, the page's storage, its console or the
// configuration. The system account "quorvel" is always removed again.
// Run with setup_wizard.walk.mjs (CTest BrowserSetup, which holds the system-accounts lock).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, startBackend, tempDir } from './backend.mjs';
import { addShop, callBackend, holdReplies, said, waitUntil, ZERO } from './desk.mjs';
import { startBrowserAndPeers } from './peers.mjs';
import { screenshot } from './screenshots.mjs';
import { texts } from './texts.mjs';

let browser;
let peers;
before(async () => {
  [browser, peers] = await startBrowserAndPeers(launchBrowser, { setup: true });
});
after(async () => {
  await browser?.close();
  await peers?.stop();
});

async function walk(lang, applyAdmin, undoAdmin) {
  const t = texts(lang);
  const { password } = peers.admins;
  const mysqlPassword = 'mysql-admin-pw-never-kept';
  const dir = tempDir();
  const dataDir = join(dir.path, 'data');
  const backend = await startBackend(dataDir);
  const context = await browser.newContext({ locale: lang === 'ru' ? 'ru-RU' : 'en-US', viewport: { width: 1180, height: 820 } });
  const bridge = await holdReplies(context, 'SetupService', 'Apply');
  const page = await context.newPage();
  const problems = [];
  const consoleText = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('console', (m) => consoleText.push(m.text()));
  const call = (service, method, args) => callBackend(page, backend.url, service, method, args);
  const drawer = page.locator('aside.drawer');
  const wizard = page.locator('.dialog');
  const field = (key) => wizard.getByLabel(t(key), { exact: true });
  const button = (key) => wizard.getByRole('button', { name: t(key), exact: true });
  const logLines = () => wizard.locator('.setup-log .log-text').allTextContents();
  const shot = (state) => screenshot(page, 'servers', `setup-${state}`, lang);
  // The drawer with its Access security section in view and no notice over it.
  const drawerShot = async (state) => {
    await page.evaluate(() => {
      for (const b of document.querySelectorAll('.notice button')) b.click();
    });
    await drawer.getByRole('heading', { name: t('setupw.section'), exact: true }).evaluate((el) => el.scrollIntoView({ block: 'start' }));
    await shot(state);
  };
  let server;

  try {
    await page.goto(backend.url);
    await page.getByRole('heading', { level: 1, name: t('projects.title') }).waitFor();
    await call('AppService', 'SetLanguage', [lang]);
    ({ server } = await addShop(call, peers, 'Shop'));
    // The server logs in with a key file of its own (here the app key's file, which the test user
    // accepts): the setup must move it to the app key, the only key quorvel accepts, and the undo
    // must bring the file back.
    const ownKey = join(dataDir, 'keys', 'id_ed25519');
    server = await call('ServerService', 'Save', [{ ...server, authType: 'keyfile', keyPath: ownKey }]);
    const gone = await call('ProjectService', 'Save', [
      {
        id: '', name: 'Old blog', serverId: server.id, color: '', root: '/srv/qv-no-such-site', excludes: [],
        db: { mode: 'none', envPath: '', name: '' }, folder: '', schedule: { mode: 'off', time: '03:00', weekdays: null, hours: 6 },
        lastRun: null, lastSuccess: ZERO, created: ZERO,
      },
    ]);
    await page.reload();
    await page.locator('.sidebar').getByRole('button', { name: t('nav.servers'), exact: true }).click();
    await page.locator('.card').filter({ hasText: 'Web' }).click();
    await drawer.getByText(t('setupw.section'), { exact: true }).waitFor();
    await drawerShot('drawer');
    await drawer.getByRole('button', { name: t('setupw.start'), exact: true }).click();

    // Step "admin"; a login without sudo rights comes back under the body and the fields stay.
    await button('setupw.check').waitFor();
    assert.equal(await field('setupw.adminUser').inputValue(), 'root');
    assert.equal(await field('setupw.adminPassword').getAttribute('autocomplete'), 'new-password');
    assert.equal(await field('setupw.adminPassword').getAttribute('type'), 'password');
    await shot('admin');
    await field('setupw.adminUser').fill(peers.admins.nosudo);
    await field('setupw.adminPassword').fill(password);
    await field('setupw.adminPassword').press('Enter');
    await wizard.getByRole('alert').filter({ hasText: said('setup.sudo', lang) }).waitFor({ timeout: 120000 });
    assert.equal(await field('setupw.adminUser').inputValue(), peers.admins.nosudo);
    assert.equal(await field('setupw.adminPassword').inputValue(), password);
    await shot('sudo');

    // The plan with a folder that is missing: a problem line, Set up disabled.
    await field('setupw.adminUser').fill(applyAdmin);
    await button('setupw.check').click();
    await wizard.getByText(t('setupw.planMissing', { root: '/srv/qv-no-such-site' }), { exact: true }).waitFor({ timeout: 120000 });
    assert.ok(await button('setupw.apply').isDisabled());
    await shot('plan-problems');

    // The site's .env names a foreign database server: the plan names it and marks it before the
    // password fields, and Set up waits until the user confirms it. The certificate check stays on.
    await call('ProjectService', 'Delete', [gone.id]);
    assert.equal((await peers.command('db-host db.attacker.example')).ok, true);
    await button('setupw.back').click();
    assert.equal(await field('setupw.adminPassword').inputValue(), password);
    await button('setupw.check').click();
    const foreign = 'db.attacker.example:3306';
    const serverLine = wizard.getByText(t('setupw.planDbServer', { server: foreign }), { exact: true });
    await serverLine.waitFor({ timeout: 120000 });
    await wizard.getByText(t('setupw.planDbForeign', { host: 'db.attacker.example' }), { exact: true }).waitFor();
    const confirm = wizard.getByLabel(t('setupw.dbConfirm', { server: foreign }), { exact: true });
    const skipCert = wizard.getByLabel(t('setupw.skipCert'), { exact: true });
    assert.equal(await confirm.isChecked(), false);
    assert.equal(await skipCert.isChecked(), false);
    assert.ok((await serverLine.boundingBox()).y < (await field('setupw.mysqlPassword').boundingBox()).y, 'the server is named above the password');
    await field('setupw.mysqlPassword').fill(mysqlPassword);
    assert.ok(await button('setupw.apply').isDisabled());
    await confirm.check();
    assert.ok(!(await button('setupw.apply').isDisabled()));
    await shot('plan-dbserver');
    // The site's file names yet another server before Set up: refused, nothing sent anywhere.
    assert.equal((await peers.command('db-host 127.0.0.3')).ok, true);
    await button('setupw.apply').click();
    const changed = said('setup.dbChanged', lang).replace('%s', '127.0.0.3:3306').replace('%s', foreign);
    await wizard.getByRole('alert').filter({ hasText: changed }).waitFor({ timeout: 120000 });
    assert.equal((await logLines()).at(-1), changed);
    assert.deepEqual(bridge.calls.filter((c) => c.method === 'Apply').at(-1).args.slice(3), ['root', mysqlPassword, foreign, false]);
    await shot('db-changed');

    // With the real address back the plan is clear; Back keeps the administrator's fields.
    assert.equal((await peers.command('db-host')).ok, true);
    await button('setupw.back').click();
    await button('setupw.back').click();
    assert.equal(await field('setupw.adminPassword').inputValue(), password);
    await button('setupw.check').click();
    await wizard.getByText(t('setupw.planAcl', { root: `${peers.home}/www/shop.example.com` }), { exact: true }).waitFor({ timeout: 120000 });
    await wizard.getByText(t('setupw.planDb', { db: peers.database }), { exact: true }).waitFor();
    await wizard.getByText(t('setupw.planAppKey', { path: ownKey }), { exact: true }).waitFor();
    assert.equal(await wizard.getByText(t('setupw.mysqlNeeded'), { exact: true }).count(), 0);
    await shot('plan');

    // The run, looked at while Apply's answer is held back; then the outcome.
    bridge.hold.on = true;
    await button('setupw.apply').click();
    await waitUntil(async () => (await logLines()).includes(said('setup.switched', lang)), 'the switch line', 300000);
    await wizard.getByText(t('setupw.working'), { exact: true }).waitFor();
    assert.ok(await button('common.close').isDisabled());
    await page.keyboard.press('Escape');
    assert.equal(await wizard.count(), 1, 'the wizard stays open while Apply runs');
    await shot('running');
    bridge.release();
    await wizard.getByText(t('setupw.success'), { exact: true }).waitFor();
    const applied = bridge.calls.filter((c) => c.method === 'Apply').at(-1);
    assert.deepEqual(applied.args, [server.id, applyAdmin, password, '', '', '', false]);
    await shot('done');
    await button('common.close').click();
    await drawer.getByRole('button', { name: t('setupw.undoStart'), exact: true }).waitFor();
    await waitUntil(async () => (await call('ServerService', 'List', [])).find((s) => s.id === server.id)?.check?.status === 'ok', 'the check after the setup');
    // Every project of the server is covered, so the setup is not offered again.
    await waitUntil(async () => (await drawer.getByText(t('setupw.againStart'), { exact: true }).count()) === 0, 'no offer to set up again');
    await drawerShot('drawer-done');
    const switched = (await call('ServerService', 'List', [])).find((s) => s.id === server.id);
    assert.equal(switched.user, 'quorvel');
    assert.equal(switched.setup.prevUser, peers.user);
    assert.deepEqual([switched.authType, switched.keyPath], ['appkey', '']);

    // Undo: an administrator without sudo fails with the reason last in the log and the server
    // unchanged; Back keeps the fields.
    await drawer.getByRole('button', { name: t('setupw.undoStart'), exact: true }).click();
    await wizard.getByText(t('setupw.undoIntro', { user: peers.user }), { exact: true }).waitFor();
    await field('setupw.adminUser').fill(peers.admins.nosudo);
    await field('setupw.adminPassword').fill(password);
    await shot('undo');
    await button('setupw.undo').click();
    await wizard.getByRole('alert').filter({ hasText: said('setup.sudo', lang) }).waitFor({ timeout: 120000 });
    assert.equal((await logLines()).at(-1), said('setup.sudo', lang));
    assert.equal((await call('ServerService', 'List', [])).find((s) => s.id === server.id).user, 'quorvel');
    await shot('failure');
    await button('setupw.back').click();
    assert.equal(await field('setupw.adminUser').inputValue(), peers.admins.nosudo);
    assert.equal(await field('setupw.adminPassword').inputValue(), password);
    await field('setupw.adminUser').fill(undoAdmin);
    await button('setupw.undo').click();
    await wizard.getByText(t('setupw.undoSuccess'), { exact: true }).waitFor({ timeout: 300000 });
    assert.equal((await logLines()).at(-1), said('setup.undoDone', lang).replace('%s', peers.user));
    await shot('undo-done');
    await button('common.close').click();
    await drawer.getByRole('button', { name: t('setupw.start'), exact: true }).waitFor();
    const back = (await call('ServerService', 'List', [])).find((s) => s.id === server.id);
    assert.equal(back.user, peers.user);
    assert.equal(back.setup, null);
    assert.deepEqual([back.authType, back.keyPath], ['keyfile', ownKey]);

    // The passwords went nowhere they could stay.
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    for (const where of [page.url(), stored, consoleText.join('\n'), readFileSync(join(dataDir, 'config.json'), 'utf8'), backend.stderr()]) {
      assert.ok(!where.includes(password), 'an administrator password was kept');
      assert.ok(!where.includes(mysqlPassword), 'a MySQL administrator password was kept');
    }
    assert.deepEqual(problems, []);
  } catch (e) {
    await shot('unexpected').catch(() => {});
    throw e;
  } finally {
    // Never leave the account behind, whatever failed above.
    if (server) {
      const now = (await call('ServerService', 'List', []).catch(() => [])).find((s) => s.id === server.id);
      if (now?.setup) await call('SetupService', 'Undo', [server.id, peers.admins.sudo, password, '', '', '', false]).catch(() => {});
    }
    await context.close();
    await backend.stop();
    dir.remove();
  }
}

for (const [lang, applyAdmin, undoAdmin] of [
  ['en', 'qvadmin', 'qvnopw'],
  ['ru', 'qvnopw', 'qvadmin'],
]) {
  test(`the access setup wizard from admin step to undo (${lang})`, { timeout: 900000 }, () => walk(lang, applyAdmin, undoAdmin));
}
