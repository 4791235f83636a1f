// The Snapshots screen and the restore dialog against the real backend, real servers and a real
// restic archive, as a new user meets them in each language: no projects, a project without
// snapshots, a backup that shows up without a click, and restores of the whole snapshot, of
// /files and of single files into the proposed folder under the desktop's Downloads folder (named
// in user-dirs.dirs), followed by Open folder, which a stand-in xdg-open records. Hostile names
// stay text, a name that is not UTF-8 comes back byte for byte with its folder, nothing lands
// outside the target, and a configured copy shows the source list. Every state is a screenshot.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, lstatSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, startBackend, tempDir } from './backend.mjs';
import { startBrowserAndPeers } from './peers.mjs';
import { addShop, callBackend, desktopUser, holdReplies, saidStart, waitUntil } from './desk.mjs';
import { screenshot } from './screenshots.mjs';
import { texts } from './texts.mjs';

const DOWNLOADS = 'Загрузки';


/**
 * Every entry below `root`: relative path (bytes as latin1, so any name survives) → "dir",
 * "link" or the file's SHA-256.
 */
function tree(root) {
  const out = {};
  const walk = (dir, rel) => {
    for (const e of readdirSync(dir, { withFileTypes: true, encoding: 'buffer' })) {
      const name = e.name.toString('latin1');
      const path = Buffer.concat([Buffer.from(`${dir}/`), e.name]);
      const key = rel ? `${rel}/${name}` : name;
      if (e.isSymbolicLink()) out[key] = 'link';
      else if (e.isDirectory()) {
        out[key] = 'dir';
        walk(path, key);
      } else out[key] = createHash('sha256').update(readFileSync(path)).digest('hex');
    }
  };
  walk(Buffer.from(root), '');
  return out;
}
const below = (t, prefix) =>
  Object.fromEntries(Object.entries(t).filter(([k]) => k.startsWith(`${prefix}/`)).map(([k, v]) => [k.slice(prefix.length + 1), v]));

let browser;
let peers;
before(async () => {
  [browser, peers] = await startBrowserAndPeers(launchBrowser);
});
after(async () => {
  await browser?.close();
  await peers?.stop();
});

async function snapshots(lang) {
  const t = texts(lang);
  const dir = tempDir();
  const user = desktopUser(dir.path, { downloads: DOWNLOADS, make: false });
  const { home, env, openedNow } = user;
  const dataDir = join(dir.path, 'data');
  let backend = await startBackend(dataDir, env);
  const context = await browser.newContext({
    locale: lang === 'ru' ? 'ru-RU' : 'en-US',
    viewport: { width: 1180, height: 760 },
  });

  // Restore answers held back while `hold.on` is set, so that a running restore can be looked at;
  // its progress events still pass.
  const { hold, release } = await holdReplies(context, 'ArchiveService', 'Restore');

  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const shot = (screen, state) => screenshot(page, screen, state, lang);
  const nav = (item) => page.locator('.sidebar').getByRole('button', { name: t(item), exact: true }).click();
  const dialog = page.locator('.dialog');
  const rows = page.locator('.snap-row');
  const row = (name) => dialog.locator('.restore-row').filter({ hasText: name }).first();
  // The listing draws only the rows in view: scroll until the entry is drawn.
  const entry = async (name) => {
    const list = dialog.locator('.restore-list');
    await list.evaluate((el) => (el.scrollTop = 0));
    await waitUntil(async () => (await dialog.locator('.restore-row').count()) > 0 || (await dialog.getByText(t('restore.emptyDir')).count()) > 0, 'the listing');
    for (;;) {
      if ((await row(name).count()) > 0) return row(name);
      const moved = await list.evaluate((el) => {
        const before = el.scrollTop;
        el.scrollTop += el.clientHeight / 2;
        return el.scrollTop !== before;
      });
      if (!moved) assert.fail(`no entry ${name}`);
      await page.waitForTimeout(30);
    }
  };
  // Opens a folder of the listing and waits until the dialog shows it.
  const into = async (name) => {
    await (await entry(name)).click();
    await dialog.locator('.restore-crumbs .crumb').filter({ hasText: name }).last().waitFor();
  };
  const target = dialog.getByLabel(t('restore.target'));
  const runButton = dialog.getByRole('button', { name: t('restore.run'), exact: true });
  const call = (service, method, args) => callBackend(page, backend.url, service, method, args);

  // Opens the restore dialog of the newest snapshot and waits for its listing and proposal.
  const openRestore = async () => {
    await rows.first().getByRole('button', { name: t('snapshots.restore'), exact: true }).click();
    await entry('files');
    return waitUntil(async () => (await target.inputValue()) || null, 'the proposed folder', 10000);
  };
  // Restores what the dialog has chosen into the proposal; returns the target.
  const restore = async () => {
    const into = await target.inputValue();
    await runButton.click();
    await dialog.getByText(t('restore.open'), { exact: true }).waitFor({ timeout: 120000 });
    return into;
  };
  const clearNotices = () =>
    page.evaluate(() => {
      for (const b of document.querySelectorAll('.notice button')) b.click();
    });
  const closeDialog = async () => {
    await dialog.getByRole('button', { name: t('common.close'), exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
  };

  try {
    await page.goto(backend.url);
    await page.getByRole('heading', { level: 1, name: t('projects.title') }).waitFor();
    await call('AppService', 'SetLanguage', [lang]);
    await page.reload();

    // No project yet.
    await nav('snapshots.title');
    await page.getByText(t('snapshots.noProjects'), { exact: true }).waitFor();
    await shot('snapshots', 'no-projects');

    // A server with the app key and a project of the sample site, set up behind the page.
    const { project } = await addShop(call, peers, 'Shop <b>"x"</b>');
    const work = join(dataDir, 'work', project.folder);

    // The page is shown again: the project is there, with no snapshots.
    await nav('projects.title');
    await nav('snapshots.title');
    await page.getByText(t('snapshots.emptyTitle'), { exact: true }).waitFor();
    assert.equal(await page.locator('.snap-head h2').innerText(), project.name);
    assert.equal(await page.locator('.snap-source').count(), 0, 'no source list without copies');
    await shot('snapshots', 'empty');

    // Backups started elsewhere appear as rows without a click.
    for (let n = 1; n <= 2; n++) {
      if (n === 2) await peers.command('touch-big');
      await call('ProjectService', 'Start', [project.id]);
      await waitUntil(async () => (await rows.count()) === n, `snapshot row ${n}`, 180000);
    }
    await page.getByText(t('snapshots.count', { n: 2 }), { exact: true }).waitFor();
    assert.equal(await rows.first().locator('.snap-tag').innerText(), t('snapshots.latest'));
    assert.equal(await rows.nth(1).locator('.snap-tag').count(), 0);
    await clearNotices();
    await shot('snapshots', 'list');
    // A checked archive, so that the automation's first check does not hold restic's lock
    // while the restores below run.
    assert.equal((await call('ArchiveService', 'Check')).status, 'ok');

    // The whole snapshot, into the proposed folder; the bar moves while the answer is held.
    const homeBefore = readdirSync(home);
    await clearNotices();
    const proposed = await openRestore();
    const quorvel = join(home, DOWNLOADS, 'Quorvel');
    assert.ok(proposed.startsWith(`${quorvel}/${project.folder} `), proposed);
    assert.match(proposed.slice(quorvel.length), / \d{4}-\d\d-\d\d \d\d-\d\d$/);
    assert.equal(await (await entry('files')).locator('.restore-name').innerText(), `files — ${t('restore.filesFolder')}`);
    assert.equal(await (await entry('db')).locator('.restore-name').innerText(), `db — ${t('restore.dbFolder')}`);
    assert.equal(await dialog.locator('.restore-what > span').last().innerText(), t('restore.whole'));
    assert.equal(await dialog.getByRole('button', { name: t('common.choose') }).count(), 0, 'no folder dialog in a browser');
    await shot('restore', 'top');
    await page.evaluate(() => {
      window.__bar = [];
      new MutationObserver(() => {
        const v = document.querySelector('.dialog .progress')?.getAttribute('aria-valuenow');
        if (v !== null && v !== undefined && window.__bar.at(-1) !== Number(v)) window.__bar.push(Number(v));
      }).observe(document.body, { subtree: true, childList: true, attributes: true });
    });
    hold.on = true;
    await runButton.click();
    await dialog.getByRole('button', { name: t('restore.running') }).waitFor();
    await waitUntil(() => page.evaluate(() => window.__bar.at(-1) === 100), 'the bar to fill', 120000);
    assert.ok(await dialog.getByRole('button', { name: t('common.cancel') }).isDisabled());
    await page.keyboard.press('Escape');
    assert.equal(await dialog.count(), 1, 'Escape does not close a running restore');
    await shot('restore', 'restoring');
    release();
    await dialog.getByText(t('restore.open'), { exact: true }).waitFor({ timeout: 120000 });
    const bar = await page.evaluate(() => window.__bar);
    assert.ok(bar.length >= 2 && bar.every((v, i) => i === 0 || v >= bar[i - 1]), `the bar moved: ${bar}`);
    const done = await dialog.locator('.restore-done-text').innerText();
    assert.ok(done.startsWith(t('restore.done', { n: 0, size: '' }).split('0')[0]), done);
    assert.equal(await dialog.locator('.restore-done-path').innerText(), proposed);
    await shot('restore', 'done');
    const whole = tree(proposed);
    assert.deepEqual(below(whole, 'files'), below(tree(work), 'files'));
    assert.deepEqual(below(whole, 'db'), below(tree(work), 'db'));
    assert.ok(!Object.values(whole).includes('link'), 'links are not in the snapshot');
    await dialog.getByRole('button', { name: t('restore.open'), exact: true }).click();
    await waitUntil(() => openedNow().includes(proposed), 'the file manager to be asked');
    await closeDialog();

    // /files alone; the next proposal ends " (2)", since the first folder now exists.
    assert.equal(await openRestore(), `${proposed} (2)`);
    await into('files');
    await entry('index.php');
    assert.equal(await dialog.locator('.restore-what > span').last().innerText(), '/files');
    const filesInto = await restore();
    assert.deepEqual(tree(filesInto), below(tree(work), 'files'));
    await closeDialog();

    // One Cyrillic file: selected, unselected, selected again.
    await openRestore();
    await into('files');
    const cyr = await entry('Привет мир.txt');
    await cyr.click();
    await cyr.focus();
    await page.keyboard.press('Enter'); // rows are buttons: the keyboard selects too
    assert.equal(await dialog.locator('.restore-what > span').last().innerText(), '/files');
    await cyr.click();
    assert.equal(await dialog.locator('.restore-what > span').last().innerText(), '/files/Привет мир.txt');
    await shot('restore', 'selection');
    const cyrInto = await restore();
    const cyrKey = Buffer.from('Привет мир.txt').toString('latin1');
    assert.deepEqual(tree(cyrInto), { [cyrKey]: tree(join(work, 'files'))[cyrKey] });
    await closeDialog();

    // The file named with a pattern character (a*.php, kept as it is in the working copy) comes alone,
    // without ab.php; the markup and "-rf" names show as text.
    await openRestore();
    await into('files');
    await entry('<img src=x onerror=alert(1)>.php');
    assert.equal(await dialog.locator('img').count(), 0, 'names are text');
    await entry('-rf');
    await (await entry('a*.php')).click();
    const starInto = await restore();
    assert.deepEqual(Object.keys(tree(starInto)), ['a*.php']);
    await closeDialog();

    // The name that is not UTF-8: alone it cannot be matched, and says so; its folder brings it
    // back byte for byte.
    const failedInto = await openRestore();
    await into('files');
    await into('odd');
    await dialog.locator('.restore-row').first().click();
    await runButton.click();
    const failure = dialog.locator('.restore-error');
    await failure.waitFor({ timeout: 60000 });
    assert.ok((await failure.innerText()).startsWith(saidStart('archive.restoreNothing', lang)), await failure.innerText());
    assert.ok(!existsSync(failedInto), 'the folder made for it is gone again');
    await shot('restore', 'failure');
    await dialog.locator('.restore-row').first().click();  // unselect: the folder
    assert.equal(await dialog.locator('.restore-what > span').last().innerText(), '/files/odd');
    const oddInto = await restore();
    const latin1 = readdirSync(oddInto, { encoding: 'buffer' });
    assert.deepEqual(latin1, [Buffer.from('caf\xe9.txt', 'latin1')]);
    assert.deepEqual(tree(oddInto), below(tree(work), 'files/odd'));
    await closeDialog();

    // Nothing landed anywhere but in the targets, and the file manager saw only what was opened.
    const made = readdirSync(quorvel).map((n) => join(quorvel, n)).sort();
    assert.deepEqual(made, [proposed, filesInto, cyrInto, starInto, oddInto].sort());
    assert.deepEqual(readdirSync(home).sort(), [...homeBefore, DOWNLOADS].sort());
    for (const [k, v] of Object.entries(tree(quorvel))) assert.notEqual(v, 'link', k);
    assert.ok(!lstatSync(quorvel).isSymbolicLink());
    assert.deepEqual(openedNow(), [proposed]);

    // A copy configured in config.json: the source list appears, the copy's error shows with an
    // empty list, and the main archive comes back.
    await backend.stop();
    const cfgPath = join(dataDir, 'config.json');
    const cfg = JSON.parse(readFileSync(cfgPath, 'utf8'));
    cfg.settings.copies = [
      { id: '0123456789abcdef', name: 'USB <i>disk</i>', kind: 'folder', path: join(dir.path, 'usb'), serverId: '', endpoint: '', bucket: '', prefix: '', region: '', keyId: '', enabled: true, status: null, created: new Date().toISOString() },
    ];
    writeFileSync(cfgPath, JSON.stringify(cfg, null, 2));
    backend = await startBackend(dataDir, env);
    await page.goto(backend.url);
    await nav('snapshots.title');
    await waitUntil(async () => (await rows.count()) === 2, 'the list after the restart');
    const source = page.locator('.snap-source select');
    assert.equal(await page.locator('.snap-source > span').innerText(), t('snapshots.source'));
    assert.deepEqual(await source.locator('option').allInnerTexts(), [
      t('snapshots.primary'),
      t('snapshots.copyOption', { name: 'USB <i>disk</i>' }),
    ]);
    await shot('snapshots', 'sources');
    await source.selectOption('0123456789abcdef');
    const loadError = page.locator('.snap-error');
    await loadError.waitFor();
    assert.equal(await loadError.innerText(), saidStart('archive.copyNotCreated', lang));
    assert.equal(await rows.count(), 0);
    await shot('snapshots', 'load-error');
    await source.selectOption('');
    await waitUntil(async () => (await rows.count()) === 2, 'the main archive again');
    assert.equal(await loadError.count(), 0);

    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await backend.stop();
    dir.remove();
  }
}

test('Snapshots and restores in English', () => snapshots('en'));
test('Snapshots and restores in Russian', () => snapshots('ru'));
