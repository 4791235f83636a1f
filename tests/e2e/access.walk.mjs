// The page for everyone: in both languages, a walk that uses no mouse at all (Tab, Shift+Tab,
// Enter, Escape) through the sidebar, every screen, the project and server drawers (new and
// stored), a delete question and the log dialog, with axe-core's WCAG 2.1 A/AA rules run on each
// state; no serious or critical finding may come back. Each state is left as a screenshot.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { axeFindings } from './axe.mjs';
import { launchBrowser, startBackend, tempDir } from './backend.mjs';
import { PROJECTS, SERVERS, uiConfig } from './fixture.mjs';
import { focused, keyboard } from './keys.mjs';
import { screenshot } from './screenshots.mjs';
import { texts } from './texts.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function walk(lang) {
  const t = texts(lang);
  const config = uiConfig({ language: lang, backupDir: '/nonexistent' });
  const byId = (id) => config.projects.find((p) => p.id === id) ?? config.servers.find((s) => s.id === id);
  const dir = tempDir();
  const dataDir = join(dir.path, 'data');
  mkdirSync(dataDir);
  writeFileSync(join(dataDir, 'config.json'), JSON.stringify({ ...config, backupDir: join(dir.path, 'backups') }, null, 2));
  const backend = await startBackend(dataDir, { HOME: dir.path });
  const context = await browser.newContext({ locale: lang, viewport: { width: 1180, height: 760 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const findings = {};
  const { key, tabTo } = keyboard(page, lang);
  // Records axe's serious and critical findings for `state` and leaves its screenshot.
  const check = async (screen, state) => {
    const found = await axeFindings(page);
    if (found.length) findings[`${screen}-${state}`] = found;
    await screenshot(page, screen, state, lang);
  };
  const closes = async (selector) => {
    await key('Escape');
    await page.locator(selector).waitFor({ state: 'detached' });
  };
  // From anywhere on a screen, back into the sidebar and onto a screen.
  const nav = async (item) => {
    await tabTo(t(item), { back: true });
    await key('Enter');
  };

  try {
    await page.goto(backend.url);
    await page.getByRole('article').first().waitFor();
    await check('access', 'projects');

    // Projects: a card opens its drawer with Enter; its delete question; the log dialog; a new project.
    const ok = byId(PROJECTS.ok).name;
    await tabTo(ok);
    await key('Enter');
    await page.locator('.drawer').waitFor();
    assert.ok((await page.evaluate(focused)).inDialog, `${lang}: the project drawer takes the focus`);
    await check('access', 'project-drawer');
    await tabTo(t('common.delete'));
    await key('Enter');
    await page.getByText(t('projectForm.deleteConfirm')).waitFor();
    await check('access', 'project-delete');
    await tabTo(t('common.no'));
    await key('Enter');
    await closes('.drawer');
    assert.equal((await page.evaluate(focused)).name, ok, `${lang}: the focus goes back to the card`);
    await tabTo(t('project.log'));
    await key('Enter');
    await page.locator('.dialog').waitFor();
    await check('access', 'log');
    await closes('.dialog');
    await tabTo(t('projects.new'), { back: true });
    await key('Enter');
    await page.locator('.drawer').waitFor();
    await check('access', 'project-new');
    await closes('.drawer');

    // Servers: a stored server's drawer and a new one.
    await nav('nav.servers');
    await page.getByRole('article', { name: byId(SERVERS.keyfile).name }).waitFor();
    await check('access', 'servers');
    await tabTo(byId(SERVERS.keyfile).name);
    await key('Enter');
    await page.locator('.drawer').waitFor();
    await check('access', 'server-drawer');
    await closes('.drawer');
    await tabTo(t('servers.new'), { back: true });
    await key('Enter');
    await page.locator('.drawer').waitFor();
    await check('access', 'server-new');
    await closes('.drawer');

    // Snapshots, Help (its contents list is reached and scrolled by keyboard) and Settings.
    await nav('nav.snapshots');
    await page.locator('.snap-layout').waitFor();
    await page.locator('.snap-main .empty, .snap-main .snap-error, .snap-main .snap-list').first().waitFor({ timeout: 30000 });
    await check('access', 'snapshots');
    await nav('nav.help');
    await page.locator('.help-toc').waitFor();
    await check('access', 'help');
    await nav('nav.settings');
    await page.getByPlaceholder(t('tg.tokenPlaceholder')).waitFor();
    await page.locator('[data-testid="tg-step3"].tg-dim').waitFor();
    await check('access', 'settings');

    assert.deepEqual(findings, {}, `${lang}: axe findings`);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await backend.stop();
    dir.remove();
  }
}

for (const lang of ['en', 'ru']) test(`keyboard only, and axe finds nothing serious (${lang})`, () => walk(lang));
