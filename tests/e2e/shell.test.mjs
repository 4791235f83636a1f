// The interface shell in a real browser against the real backend: navigation, the language
// choice and switch, the backend's information, and an error notice.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, startBackend, tempDir } from './backend.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

function storedLanguage(dataDir) {
  try {
    return JSON.parse(readFileSync(join(dataDir, 'config.json'), 'utf8')).settings.language;
  } catch {
    return undefined;
  }
}

async function waitFor(fn, what) {
  for (let i = 0; i < 100; i++) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`timed out waiting for ${what}`);
}

async function openPage(url, locale) {
  const context = await browser.newContext({ locale });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
  await page.goto(url);
  return { page, context, problems };
}

test('a German browser with no stored language gets English, stores it, and can go everywhere', async () => {
  const dir = tempDir();
  const backend = await startBackend(dir.path);
  try {
    const { page, context, problems } = await openPage(backend.url, 'de-DE');
    const heading = page.getByRole('heading', { level: 1 });
    await assert.doesNotReject(heading.filter({ hasText: 'Projects' }).waitFor());
    await waitFor(() => storedLanguage(dir.path) === 'en', 'the language to be stored');
    assert.equal(await page.locator('html').getAttribute('lang'), 'en');

    for (const [item, title] of [
      ['Servers', 'Servers'],
      ['Snapshots', 'Snapshots'],
      ['Settings', 'Settings'],
      ['Help', 'Help'],
      ['Projects', 'Projects'],
    ]) {
      await page.getByRole('button', { name: item, exact: true }).click();
      await heading.filter({ hasText: title }).waitFor();
      assert.equal(
        await page.getByRole('button', { name: item, exact: true }).getAttribute('aria-current'),
        'page',
      );
    }

    // The help page names the running version, which comes from the backend.
    await page.getByRole('button', { name: 'Help', exact: true }).click();
    await page.getByText('Help for Quorvel 0.6.0.', { exact: true }).waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await backend.stop();
    dir.remove();
  }
});

test('switching to Russian re-renders every text and is remembered across restarts', async () => {
  const dir = tempDir();
  let backend = await startBackend(dir.path);
  try {
    let { page, context } = await openPage(backend.url, 'en-US');
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    const english = await page.locator('body').innerText();
    await page.getByRole('button', { name: 'Русский' }).click();
    await page.getByRole('heading', { name: 'Настройки' }).waitFor();

    // Every English word of the shell is gone, and each has its Russian text.
    const russian = await page.locator('body').innerText();
    for (const word of ['Projects', 'Servers', 'Snapshots', 'Help', 'Settings', 'Language']) {
      assert.ok(english.includes(word), `English page shows ${word}`);
      assert.ok(!russian.includes(word), `Russian page still shows ${word}`);
    }
    for (const word of ['Проекты', 'Серверы', 'Снимки', 'Помощь', 'Настройки', 'Язык']) {
      assert.ok(russian.includes(word), `Russian page lacks ${word}`);
    }
    assert.equal(await page.locator('html').getAttribute('lang'), 'ru');
    await waitFor(() => storedLanguage(dir.path) === 'ru', 'Russian to be stored');
    await context.close();

    // A new backend on the same data folder, and a browser that prefers English: still Russian.
    assert.equal(await backend.stop(), 0);
    backend = await startBackend(dir.path);
    ({ page, context } = await openPage(backend.url, 'en-US'));
    await page.getByRole('heading', { name: 'Проекты' }).waitFor();
    await context.close();
  } finally {
    await backend.stop();
    dir.remove();
  }
});

test('a failed call shows its error text as an error notice, as text, first letter raised', async () => {
  const dir = tempDir();
  // The error will name the data folder, whose name looks like markup.
  const dataDir = join(dir.path, '<img src=x onerror=alert(1)><b>data</b>');
  const backend = await startBackend(dataDir);
  try {
    const { page, context } = await openPage(backend.url, 'en-US');
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await waitFor(() => storedLanguage(dataDir) === 'en', 'the language to be stored');
    // The settings file can no longer be rewritten: its temporary name is taken by a folder.
    mkdirSync(join(dataDir, 'config.json.tmp'));
    await page.getByRole('button', { name: 'Русский' }).click();
    const notice = page.getByRole('alert');
    await notice.waitFor();
    const text = (await notice.innerText()).trim();
    assert.ok(text.includes('<img src=x onerror=alert(1)><b>data</b>/config.json.tmp'), text);
    assert.equal(await notice.locator('img, b').count(), 0);
    assert.equal(text[0], text[0].toLocaleUpperCase('ru'));
    assert.notEqual(text[0], text[0].toLocaleLowerCase('ru'), `starts with a letter: ${text}`);
    assert.equal(storedLanguage(dataDir), 'en');
    await context.close();
  } finally {
    await backend.stop();
    dir.remove();
  }
});
