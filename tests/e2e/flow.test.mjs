// A new user's way through the Servers and Projects screens, in a real browser against the real
// backend and real servers (sshd, MariaDB, a site with a .env): add a server and confirm its key,
// install the app key with a one-time password (a wrong one first), create a project from the
// sites found on the server, back up and follow the run, stop a run, reload in the middle of one,
// and meet a changed host key. The whole way in English; in Russian the same way without the
// second and third run, which test nothing that depends on the language.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, startBackend, tempDir } from './backend.mjs';
import { startBrowserAndPeers } from './peers.mjs';
import { screenshot } from './screenshots.mjs';
import { texts } from './texts.mjs';

// What the backend says, in the language the page stored for it.
const BACKEND = {
  en: {
    badPassword: 'The server rejected the password: it is wrong or password login is disabled for user qvtest',
    connected: /: Connected in \d+ ms$/,
    keyChanged: 'The server key has changed! Unless you reinstalled the server, do not connect',
    firstLine: 'Backing up "shop.example.com"',
  },
  ru: {
    badPassword:
      'Сервер не принял пароль: пароль неверный или вход по паролю отключён для пользователя qvtest',
    connected: /: Подключено за \d+ мс$/,
    keyChanged: 'Ключ сервера изменился! Если вы не переустанавливали сервер — не подключайтесь',
    firstLine: 'Бэкап проекта «shop.example.com»',
  },
};

// The server's name holds markup and quotes, which must show as typed everywhere.
const SERVER_NAME = 'Web "one" <b>&</b>';
const WRONG_PASSWORD = 'not-the-password-5';

let browser;
let peers;
before(async () => {
  [browser, peers] = await startBrowserAndPeers(launchBrowser);
});
after(async () => {
  await browser?.close();
  await peers?.stop();
});

// Every text a running card's progress showed, in the order first seen, kept across reloads.
function recordProgress() {
  const seen = (window.__progressSeen ??= []);
  const note = () => {
    for (const el of document.querySelectorAll('.card .run-progress-text')) {
      const text = el.textContent;
      if (seen[seen.length - 1] !== text) seen.push(text);
    }
  };
  const watch = () => new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  if (document.body) watch();
  else document.addEventListener('DOMContentLoaded', watch);
}

async function waitUntil(fn, what, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function flow(lang, { full }) {
  const t = texts(lang);
  const said = BACKEND[lang];
  const dir = tempDir();
  const home = join(dir.path, 'home');
  const dataDir = join(dir.path, 'data');
  mkdirSync(home);
  // The archive goes to the default folder under HOME, as for a new user.
  const backend = await startBackend(dataDir, { HOME: home });
  const context = await browser.newContext({
    locale: lang === 'ru' ? 'ru-RU' : 'en-US',
    viewport: { width: 1180, height: 760 },
  });
  await context.addInitScript(recordProgress);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const shot = (screen, state) => screenshot(page, screen, state, lang);
  const nav = (item) => page.locator('.sidebar').getByRole('button', { name: t(item), exact: true }).click();
  const notice = (text) => page.locator('.notice').filter({ hasText: text }).first();
  const dialog = page.locator('.dialog');
  const drawer = page.locator('.drawer');
  const focused = () => page.evaluate(() => document.activeElement?.textContent ?? '');
  try {
    await page.goto(backend.url);
    await page.getByRole('heading', { level: 1, name: t('projects.title') }).waitFor();

    // No server yet: the projects page sends the user to the servers.
    await page.getByText(t('projects.needServer')).waitFor();
    await shot('projects', 'empty-noserver');
    await page.getByRole('button', { name: t('projects.goServers') }).click();
    await page.getByText(t('servers.emptyTitle')).waitFor();
    await shot('servers', 'empty');

    // A new server: "Add and check" saves it and tests it at once.
    await page.getByRole('button', { name: t('servers.new') }).first().click();
    await drawer.waitFor();
    await shot('server-drawer', 'new');
    await drawer.getByLabel(t('common.name')).fill(SERVER_NAME);
    await drawer.getByLabel(t('server.host')).fill(peers.host);
    await drawer.getByLabel(t('server.port')).fill(String(peers.port));
    await drawer.getByLabel(t('server.user')).fill(peers.user);
    await drawer.getByRole('button', { name: t('server.addAndCheck') }).click();

    // Its key is new: the dialog shows the fingerprint sshd has, and the focus is on Cancel.
    await dialog.getByText(t('hostkey.titleNew'), { exact: true }).waitFor();
    assert.equal(await dialog.locator('.code-box').first().innerText(), peers.fingerprint);
    assert.ok((await dialog.innerText()).includes(`${SERVER_NAME} (${peers.host})`));
    assert.equal(await dialog.locator('b').first().innerText(), SERVER_NAME);
    assert.equal(await focused(), t('common.cancel'));
    await shot('hostkey', 'new');
    await dialog.getByRole('button', { name: t('hostkey.trust') }).click();

    // The app key is not on the server yet: the key-install dialog asks for the password.
    await dialog.getByText(t('pw.title'), { exact: true }).waitFor();
    const password = dialog.getByLabel(t('pw.label', { target: `${peers.user}@${peers.host}` }));
    assert.equal(await password.evaluate((el) => el === document.activeElement), true);
    await password.fill(WRONG_PASSWORD);
    await password.press('Enter');
    const error = dialog.locator('.field-error');
    await error.waitFor({ timeout: 30000 });
    assert.equal(await error.innerText(), said.badPassword);
    await shot('keyinstall', 'error');
    await dialog.getByRole('button', { name: t('pw.manual') }).click();
    const publicKey = await dialog.locator('.code-box').innerText();
    assert.match(publicKey, /^ssh-ed25519 AAAA\S+ /);
    await shot('keyinstall', 'manual');
    await password.fill(peers.password);
    await dialog.getByRole('button', { name: t('pw.install') }).click();
    await dialog.waitFor({ state: 'detached', timeout: 30000 });
    assert.match(await notice(SERVER_NAME).innerText(), said.connected);

    // Online, with the system and the tools found, in the drawer that stayed open.
    await drawer.locator('.badge').getByText(t('status.online')).waitFor();
    assert.match(await drawer.locator('.check-box').innerText(), /Linux/);
    const tools = await drawer.locator('.tools li').allInnerTexts();
    assert.deepEqual(tools, ['mysqldump', 'mariadb-dump', 'tar', 'gzip', 'docker']);
    assert.equal(await drawer.locator('.tools li.text-ok').filter({ hasText: /^tar$/ }).count(), 1);
    await shot('server-drawer', 'existing');
    await page.keyboard.press('Escape');
    await drawer.waitFor({ state: 'detached' });
    const serverCard = page.getByRole('article', { name: SERVER_NAME });
    await serverCard.locator('.badge').getByText(t('status.online')).waitFor();
    await shot('servers', 'badge-online');
    // The password went nowhere but to the server.
    for (const file of ['config.json', 'known_hosts']) {
      assert.ok(!readFileSync(join(dataDir, file), 'utf8').includes(peers.password), file);
    }
    assert.ok(!backend.stderr().includes(peers.password) && !backend.stderr().includes(WRONG_PASSWORD));

    // A project from the sites found on the server.
    await nav('nav.projects');
    await page.getByText(t('projects.serversReady', { names: SERVER_NAME })).waitFor();
    await shot('projects', 'empty-servers');
    await page.getByRole('button', { name: t('projects.new') }).first().click();
    await drawer.waitFor();
    await shot('project-drawer', 'new');
    const find = drawer.getByRole('button', { name: t('projectForm.find') });
    await peers.command('hide-site');
    await find.click();
    await drawer.getByText(t('projectForm.notFound')).waitFor({ timeout: 30000 });
    await shot('project-discovery', 'notfound');
    await peers.command('show-site');
    await find.click();
    await drawer.getByText(t('projectForm.pickSite')).waitFor({ timeout: 30000 });
    const site = drawer.locator('.site').filter({ hasText: peers.site });
    assert.match(await site.innerText(), new RegExp(t('projectForm.siteDb', { db: peers.database })));
    await shot('project-discovery', 'found');
    await site.click();
    assert.equal(await drawer.getByLabel(t('projectForm.root')).inputValue(), peers.site);
    const name = 'shop.example.com';
    assert.equal(await drawer.getByLabel(t('common.name')).inputValue(), name);
    // The .env names a database, so the project takes it from there.
    assert.equal(await drawer.getByRole('button', { name: t('projectForm.dbEnv') }).getAttribute('aria-pressed'), 'true');
    assert.equal(await drawer.getByLabel(t('projectForm.envPath')).inputValue(), '.env');
    // No schedule, so that nothing but this test starts a run.
    await drawer.getByRole('button', { name: t('schedule.off') }).click();
    await drawer.getByRole('button', { name: t('projectForm.create') }).click();
    await drawer.waitFor({ state: 'detached' });
    const card = page.getByRole('article', { name });
    await card.getByText(t('project.never')).waitFor();

    const progressSeen = () => page.evaluate(() => window.__progressSeen.splice(0));
    const inFiles = async () => (await page.evaluate(() => window.__progressSeen)).find((s) => s.startsWith(t('phase.files')) && s.includes('%'));
    const backUp = () => card.getByRole('button', { name: t('project.backup') }).click();

    // The first backup: phases and percentage on the card, the log opened in the middle.
    await progressSeen();
    await backUp();
    await waitUntil(inFiles, 'the files phase with a percentage');
    await shot('projects', 'running');
    await card.getByRole('button', { name: t('project.log') }).click();
    await dialog.getByText(t('log.title', { name }), { exact: true }).waitFor();
    assert.equal(await dialog.locator('.log-line .log-text').first().innerText(), said.firstLine);
    await dialog.locator('.run-progress').waitFor();
    await shot('log', 'running');
    await dialog.getByRole('button', { name: t('common.close') }).click();
    await notice(t('projects.doneOk', { name })).waitFor({ timeout: 120000 });
    await card.locator('.badge').getByText(t('project.run.ok')).waitFor();
    const seen = await progressSeen();
    const firstAt = (phase) => seen.findIndex((s) => s.startsWith(t(`phase.${phase}`)));
    for (const phase of ['db', 'list', 'files', 'archive']) assert.ok(firstAt(phase) >= 0, `${phase} in ${seen}`);
    assert.ok(firstAt('db') < firstAt('files') && firstAt('files') < firstAt('archive'), seen.join(' | '));
    assert.ok(seen.some((s) => s.startsWith(t('phase.files')) && / · \d+%$/.test(s)), seen.join(' | '));
    // Files, size, and the database's dump size.
    const summary = await card.locator('.card-msg').innerText();
    const [files, size, db] = summary.split(' · ');
    assert.equal(files, t('project.files', { n: peers.files }));
    assert.match(size, /^64[.,]\d (MB|МБ)$/);
    assert.match(db, new RegExp(`^${t('project.db', { size: '' })}\\d+([.,]\\d)? (KB|КБ)$`));
    await shot('projects', 'done');

    if (full) {
      // A second run, stopped in the middle.
      await peers.command('touch-big');
      await progressSeen();
      await backUp();
      await waitUntil(inFiles, 'the second run to download');
      await card.getByRole('button', { name: t('project.stop') }).click();
      await notice(t('projects.doneCanceled', { name })).waitFor({ timeout: 30000 });
      await card.locator('.badge').getByText(t('project.run.canceled')).waitFor();
      await shot('projects', 'stopped');

      // A third run, and the page loaded again in its middle: the card runs, the log is filled.
      await peers.command('touch-big');
      await progressSeen();
      await backUp();
      await waitUntil(inFiles, 'the third run to download');
      await page.reload();
      await card.getByRole('button', { name: t('project.stop') }).waitFor();
      await card.locator('.run-progress').waitFor();
      await card.getByRole('button', { name: t('project.log') }).click();
      await dialog.locator('.log-line').first().waitFor();
      assert.equal(await dialog.locator('.log-line .log-text').first().innerText(), said.firstLine);
      assert.ok((await dialog.locator('.log-line').count()) >= 5);
      await dialog.getByRole('button', { name: t('common.close') }).click();
      await notice(t('projects.doneOk', { name })).waitFor({ timeout: 120000 });
    }

    // The server's key changes: testing shows the danger dialog, and Enter never trusts.
    const { fingerprint } = await peers.command('swap-host-key');
    const knownHosts = readFileSync(join(dataDir, 'known_hosts'), 'utf8');
    await nav('nav.servers');
    await serverCard.getByRole('button', { name: t('servers.checkTitle') }).click();
    await dialog.getByText(t('hostkey.titleChanged'), { exact: true }).waitFor();
    assert.equal(await page.locator('.dialog.tone-danger').count(), 1);
    assert.equal(await dialog.locator('.code-box').first().innerText(), fingerprint);
    assert.equal(await focused(), t('common.cancel'));
    await shot('hostkey', 'changed');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), t('hostkey.trustChanged'));
    await page.keyboard.press('Enter');
    await page.waitForTimeout(500);
    assert.equal(await dialog.count(), 1, 'Enter on the trust button closed the dialog');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(readFileSync(join(dataDir, 'known_hosts'), 'utf8'), knownHosts);
    await serverCard.locator('.badge').getByText(t('status.needsConfirm')).waitFor();
    await shot('servers', 'badge-needsConfirm');

    // Until the key is trusted, a backup fails with the key's message.
    await nav('nav.projects');
    await backUp();
    const failed = `${t('projects.doneErr', { name })}: ${said.keyChanged}`;
    assert.equal(await notice(failed).innerText(), failed);
    await card.locator('.badge').getByText(t('project.run.error')).waitFor();
    assert.equal(await card.locator('.card-msg').innerText(), said.keyChanged);
    await shot('projects', 'keyerror');

    await nav('nav.servers');
    await serverCard.getByRole('button', { name: t('servers.checkTitle') }).click();
    await dialog.getByRole('button', { name: t('hostkey.trustChanged') }).click();
    await serverCard.locator('.badge').getByText(t('status.online')).waitFor();
    await nav('nav.projects');
    await backUp();
    await notice(t('projects.doneOk', { name })).waitFor({ timeout: 120000 });
    await card.locator('.badge').getByText(t('project.run.ok')).waitFor();

    assert.deepEqual(problems, []);
  } catch (e) {
    await shot('failure', 'flow').catch(() => {});
    throw new Error(`${e.message}\nbackend: ${backend.stderr()}`, { cause: e });
  } finally {
    await context.close();
    await backend.stop();
    dir.remove();
  }
}

test('a new user adds a server, backs up a site, stops, reloads and meets a changed key (English)', { timeout: 600000 }, () =>
  flow('en', { full: true }));

test('the same way in Russian, the backend speaking Russian too', { timeout: 300000 }, () => flow('ru', { full: false }));
