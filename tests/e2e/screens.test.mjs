// The Servers and Projects screens in the states that the end-to-end flow does not pass through,
// from a data folder that holds them all (fixture.mjs), in both languages: every badge and run
// result, empty searches, the drawers with their modes and delete questions, an empty log. Each
// state is left as a screenshot; the checks here are about what the states show.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, startBackend, tempDir } from './backend.mjs';
import { PROJECTS, uiConfig } from './fixture.mjs';
import { screenshot } from './screenshots.mjs';
import { texts } from './texts.mjs';

// What the backend says of a server that hangs up before the SSH greeting.
const HUNG_UP = {
  en: 'The server closed the connection (possibly a fail2ban block or a connection limit)',
  ru: 'Сервер разорвал соединение (возможно, блокировка fail2ban или лимит подключений)',
};

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A server that accepts connections and never says a word, so a check of it stays under way.
function silentServer() {
  const sockets = new Set();
  const server = createServer((s) => {
    sockets.add(s);
    s.on('error', () => {});
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () =>
      resolve({
        port: server.address().port,
        hangUp: () => {
          for (const s of sockets) s.destroy();
        },
        close: () => new Promise((done) => server.close(done)),
      }),
    );
  });
}

async function screens(lang) {
  const t = texts(lang);
  const dir = tempDir();
  const dataDir = join(dir.path, 'data');
  const silent = await silentServer();
  const config = uiConfig({ language: lang, backupDir: join(dir.path, 'backups') });
  config.servers.push({
    ...config.servers[0],
    id: '1000000000000009',
    name: 'Silent',
    host: '127.0.0.1',
    port: silent.port,
    user: 'nobody',
    color: '#64748b',
    check: null,
  });
  mkdirSync(dataDir);
  writeFileSync(join(dataDir, 'config.json'), JSON.stringify(config, null, 2));
  const backend = await startBackend(dataDir, { HOME: dir.path });
  const context = await browser.newContext({ locale: lang, viewport: { width: 1180, height: 760 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const shot = (screen, state) => screenshot(page, screen, state, lang);
  const nav = (item) => page.locator('.sidebar').getByRole('button', { name: t(item), exact: true }).click();
  const drawer = page.locator('.drawer');
  const search = page.getByRole('searchbox', { name: t('common.search') });
  const clearNotices = async () => {
    for (const close of await page.locator('.notice button').all()) await close.click();
  };
  const byName = (name) => config.projects.find((p) => p.id === name) ?? config.servers.find((s) => s.id === name);
  try {
    await page.goto(backend.url);

    // Servers: every badge; a check under way; a search that finds nothing.
    await nav('nav.servers');
    const cards = page.locator('article.card');
    await cards.first().waitFor();
    const badges = {};
    for (const c of await cards.all()) badges[await c.locator('.card-name').innerText()] = await c.locator('.badge').innerText();
    // Names with markup show as typed.
    assert.deepEqual(badges, {
      'Production · shop.example.com': t('status.online'),
      'Staging <b>&amp;</b> «тест»': t('status.needsConfirm'),
      'Old VPS': t('status.error'),
      'Build box': t('status.unchecked'),
      Silent: t('status.unchecked'),
    });
    await shot('servers', 'badges');
    const silentCard = page.getByRole('article', { name: 'Silent' });
    await silentCard.getByRole('button', { name: t('servers.checkTitle') }).click();
    await silentCard.locator('.badge').getByText(t('status.checking')).waitFor();
    await shot('servers', 'badge-checking');
    silent.hangUp();
    await silentCard.locator('.badge').getByText(t('status.error')).waitFor({ timeout: 30000 });
    assert.equal(await silentCard.locator('.card-msg').innerText(), HUNG_UP[lang]);
    await shot('servers', 'badge-error');
    await clearNotices();
    await search.fill('no such server');
    await page.getByText(t('common.nothingFound')).waitFor();
    await shot('servers', 'nothingFound');
    await search.fill('');

    // The server drawer: an existing server with its own key file, and its delete question.
    await page.getByRole('article', { name: 'Build box' }).click();
    await drawer.waitFor();
    assert.equal(await drawer.getByRole('button', { name: t('server.ownKey') }).getAttribute('aria-pressed'), 'true');
    assert.equal(await drawer.getByLabel(t('server.ownKey')).inputValue(), '/home/me/.ssh/id_ed25519_build');
    await shot('server-drawer', 'keyfile');
    await page.keyboard.press('Escape');
    await drawer.waitFor({ state: 'detached' });
    await page.getByRole('article', { name: 'Production · shop.example.com' }).click();
    await drawer.getByRole('button', { name: t('common.delete') }).click();
    await drawer.getByText(t('server.deleteConfirm')).waitFor();
    await shot('server-drawer', 'delete');
    // The server is used by projects: the backend refuses, and the server stays.
    await drawer.getByRole('button', { name: t('common.deleteConfirm') }).click();
    await page.getByRole('alert').filter({ hasText: 'Магазин «Ромашка»' }).waitFor();
    await shot('server-drawer', 'inUse');
    await drawer.waitFor();
    await clearNotices();
    await page.keyboard.press('Escape');
    assert.equal(await cards.count(), 5);

    // Projects: never run and every result; a search that finds nothing.
    await nav('nav.projects');
    await page.getByRole('article').first().waitFor();
    const card = (id) => page.getByRole('article', { name: byName(id).name });
    for (const [id, key] of [
      [PROJECTS.ok, 'project.run.ok'],
      [PROJECTS.warning, 'project.run.warning'],
      [PROJECTS.error, 'project.run.error'],
      [PROJECTS.canceled, 'project.run.canceled'],
    ]) {
      assert.equal(await card(id).locator('.badge').innerText(), t(key));
    }
    await card(PROJECTS.never).getByText(t('project.never')).waitFor();
    assert.equal(await card(PROJECTS.error).locator('.card-msg').innerText(), byName(PROJECTS.error).lastRun.message);
    assert.equal(await card(PROJECTS.canceled).getByText(t('schedule.disabled')).count(), 1);
    assert.match(await card(PROJECTS.ok).locator('.next-run').innerText(), new RegExp(`^${t('schedule.next', { when: '' })}`));
    await shot('projects', 'cards');
    await page.locator('.page-body').evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await shot('projects', 'cards-bottom');
    await search.fill('no such project');
    await page.getByText(t('common.nothingFound')).waitFor();
    await shot('projects', 'nothingFound');
    await search.fill('');

    // The log of a project that never ran.
    await card(PROJECTS.never).getByRole('button', { name: t('project.log') }).click();
    await page.locator('.dialog').getByText(t('log.empty')).waitFor();
    await shot('log', 'empty');
    await page.keyboard.press('Escape');

    // The project drawer: an existing project, each database and schedule mode, delete.
    await card(PROJECTS.ok).click();
    await drawer.waitFor();
    await shot('project-drawer', 'existing');
    const segment = (key) => drawer.getByRole('button', { name: t(key), exact: true });
    for (const [key, state] of [
      ['projectForm.dbNone', 'db-none'],
      ['projectForm.dbEnv', 'db-env'],
      ['projectForm.dbMyCnf', 'db-mycnf'],
    ]) {
      await segment(key).click();
      await segment(key).scrollIntoViewIfNeeded();
      await drawer.locator('.form-section').nth(1).evaluate((el) => el.scrollIntoView({ block: 'start' }));
      await shot('project-drawer', state);
    }
    for (const [key, state] of [
      ['schedule.off', 'schedule-off'],
      ['schedule.daily', 'schedule-daily'],
      ['schedule.interval', 'schedule-interval'],
    ]) {
      await segment(key).click();
      await drawer.locator('.form-section').nth(2).evaluate((el) => el.scrollIntoView({ block: 'start' }));
      await shot('project-drawer', state);
    }
    await drawer.getByRole('button', { name: t('common.delete') }).click();
    await drawer.getByText(t('projectForm.deleteConfirm')).waitFor();
    await shot('project-drawer', 'delete');
    await drawer.getByRole('button', { name: t('common.no'), exact: true }).click();

    assert.deepEqual(problems, []);
  } catch (e) {
    await shot('failure', 'screens').catch(() => {});
    throw new Error(`${e.message}\nbackend: ${backend.stderr()}`, { cause: e });
  } finally {
    await context.close();
    await backend.stop();
    await silent.close();
    dir.remove();
  }
}

for (const lang of ['en', 'ru']) {
  test(`every state of the Servers and Projects screens (${lang})`, { timeout: 120000 }, () => screens(lang));
}
