// Archive copies as a new user sets them up, over `quorvel --serve` and its bridge, in each
// language: a folder copy on a "drive", a copy on one of the user's servers (its key confirmed in
// the program) and one in an S3 bucket over TLS. Each is filled on demand and by a backup run,
// passes restic's check, holds the archive's snapshots, is browsed and restored by its ID on the
// Snapshots screen, follows a change of the archive password and, once deleted, keeps its data.
// Run on its own (CTest BrowserCopies): it takes a few minutes.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, program, startBackend, tempDir } from './backend.mjs';
import { startBrowserAndPeers } from './peers.mjs';
import { ZERO, addShop, callBackend, catalog, desktopUser, waitUntil } from './desk.mjs';
import { screenshot } from './screenshots.mjs';
import { texts } from './texts.mjs';


/** Every file below `root`: relative path (bytes as latin1, so any name survives) → SHA-256. */
function tree(root) {
  const out = {};
  const walk = (dir, rel) => {
    for (const e of readdirSync(dir, { withFileTypes: true, encoding: 'buffer' })) {
      const key = rel ? `${rel}/${e.name.toString('latin1')}` : e.name.toString('latin1');
      const path = Buffer.concat([Buffer.from(`${dir}/`), e.name]);
      if (e.isDirectory()) walk(path, key);
      else out[key] = createHash('sha256').update(readFileSync(path)).digest('hex');
    }
  };
  walk(Buffer.from(root), '');
  return out;
}

/** A catalog text in `lang` with its %s/%v/%d filled in order. */
const fill = (key, lang, ...args) => {
  let i = 0;
  return catalog[key][lang].replace(/%[svdw]/g, () => String(args[i++]));
};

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
  // The S3 server takes any secret with its key ID; ours is one that appears nowhere else.
  const s3 = { ...peers.s3, secret: `cloud-secret-${lang}-${Math.random().toString(36).slice(2)}` };
  // The S3 peer's throwaway CA is trusted the way a system's store would be: through OpenSSL's
  // file for the program and its restic, never by turning verification off.
  const backend = await startBackend(dataDir, { ...env, SSL_CERT_FILE: s3.ca });
  const context = await browser.newContext({
    locale: lang === 'ru' ? 'ru-RU' : 'en-US',
    viewport: { width: 1180, height: 760 },
  });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const call = (service, method, args) => callBackend(page, backend.url, service, method, args);
  const nav = (item) => page.locator('.sidebar').getByRole('button', { name: t(item), exact: true }).click();
  const rows = page.locator('.snap-row');

  // restic itself, for what the test checks behind the program.
  const restic = (repo, password, args, extraEnv = {}) => {
    const r = spawnSync('restic', args, {
      env: { PATH: process.env.PATH, HOME: dir.path, RESTIC_REPOSITORY: repo, RESTIC_PASSWORD: password, SSL_CERT_FILE: s3.ca, RESTIC_CACHE_DIR: join(dir.path, 'restic-cache'), ...extraEnv },
      encoding: 'utf8',
      maxBuffer: 64 << 20,
    });
    return { ok: r.status === 0, out: r.stdout, err: r.stderr };
  };
  const bucket = `qv-${lang}-${Date.now().toString(36)}`;
  const s3Env = { AWS_ACCESS_KEY_ID: s3.keyId, AWS_SECRET_ACCESS_KEY: s3.secret };
  const serverPlace = `copies-${lang}-${Date.now().toString(36)}`;

  try {
    await page.goto(backend.url);
    await page.getByRole('heading', { level: 1, name: t('projects.title') }).waitFor();
    await call('AppService', 'SetLanguage', [lang]);
    await page.reload();

    // A server with the app key and a project of the sample site.
    const { server, project } = await addShop(call, peers, 'Shop');

    // The copies, as the copies panel saves them.
    const drive = join(dir.path, 'drive');
    const unplugged = join(dir.path, 'usb');
    const spare = join(dir.path, 'spare');
    for (const d of [drive, unplugged, spare]) mkdirSync(d);
    const blank = { id: '', name: '', kind: 'folder', path: '', serverId: '', endpoint: '', bucket: '', prefix: '', region: '', keyId: '', enabled: true, status: null, created: ZERO };
    const folder = await call('ArchiveService', 'SaveCopy', [{ ...blank, name: 'Drive', path: drive }, '']);
    const remote = await call('ArchiveService', 'SaveCopy', [{ ...blank, name: 'Server', kind: 'server', serverId: server.id, path: `~/${serverPlace}` }, '']);
    const cloud = await call('ArchiveService', 'SaveCopy', [
      { ...blank, name: 'Cloud', kind: 's3', endpoint: s3.endpoint.replace('https://', ''), bucket, prefix: 'site/archive', keyId: s3.keyId },
      s3.secret,
    ]);
    const gone = await call('ArchiveService', 'SaveCopy', [{ ...blank, name: 'USB', path: unplugged }, '']);
    const off = await call('ArchiveService', 'SaveCopy', [{ ...blank, name: 'Spare', path: spare, enabled: false }, '']);
    assert.equal(cloud.endpoint, s3.endpoint);
    assert.equal(remote.path, serverPlace);
    assert.ok(!readFileSync(join(dataDir, 'config.json'), 'utf8').includes(s3.secret));

    // Before the first backup an update is a notice, not an error.
    const early = await call('ArchiveService', 'SyncCopy', [folder.id]);
    assert.equal(early.status.status, 'warning');
    assert.equal(early.status.message, catalog['archive.copyNoPrimary'][lang]);

    // A backup run updates the enabled copies; the unplugged one is its one warning.
    rmSync(unplugged, { recursive: true });
    await call('ProjectService', 'Start', [project.id]);
    await waitUntil(async () => !(await call('ProjectService', 'Running')).includes(project.id), 'the backup run', 300000);
    const state = await call('ProjectService', 'State', [project.id]);
    const log = state.lines.map((l) => `${l.level} ${l.text}`);
    for (const c of [folder, remote, cloud]) {
      assert.ok(log.includes(`info ${fill('run.copySaving', lang, c.name)}`), log.join('\n'));
      assert.ok(log.includes(`ok ${fill('run.copyDone', lang, c.name)}`), log.join('\n'));
    }
    assert.ok(!log.some((l) => l.includes(`"${off.name}"`) || l.includes(`«${off.name}»`)), 'the disabled copy is skipped');
    // Its one warning, then the run's closing line, which counts it.
    assert.deepEqual(log.filter((l) => l.startsWith('warn ')).slice(0, -1), [`warn ${fill('run.copyFailed', lang, gone.name, fill('run.archiveUnavailable', lang, unplugged))}`]);
    const [after] = (await call('ProjectService', 'List')).filter((p) => p.id === project.id);
    assert.equal(after.lastRun.status, 'warning');
    assert.ok(!existsSync(unplugged), 'nothing is made where the drive was');
    const byId = Object.fromEntries((await call('ArchiveService', 'Copies')).map((c) => [c.id, c]));
    assert.equal(byId[gone.id].status.status, 'error');
    assert.equal(byId[off.id].status, null);
    for (const c of [folder, remote, cloud]) assert.equal(byId[c.id].status.status, 'ok', c.name);

    // On demand, each is filled with every snapshot; restic's check passes on each.
    await call('ProjectService', 'Start', [project.id]);
    await waitUntil(async () => !(await call('ProjectService', 'Running')).includes(project.id), 'the second run', 300000);
    for (const c of [folder, remote, cloud, off]) {
      const synced = await call('ArchiveService', 'SyncCopy', [c.id]);
      assert.equal(synced.status.status, 'ok', `${c.name}: ${synced.status.message}`);
    }
    const password = await call('ArchiveService', 'RevealPassword');
    const places = [
      [folder, join(drive, 'Quorvel-archive'), {}],
      [remote, join(peers.home, serverPlace), {}],
      [cloud, `s3:${s3.endpoint}/${bucket}/site/archive`, s3Env],
    ];
    for (const [c, repo, extra] of places) {
      const check = restic(repo, password, ['check', '--read-data'], extra);
      assert.ok(check.ok, `${c.name}: ${check.err}`);
    }

    // The same snapshots and files by each copy's ID; each kind on the Snapshots screen.
    const main = await call('ArchiveService', 'Snapshots', ['', project.id]);
    assert.equal(main.length, 2);
    const restored = async (copyId, snap, into) => {
      await call('ArchiveService', 'Restore', [copyId, snap, '/files', true, into]);
      return tree(into);
    };
    const want = await restored('', main[0].id, join(dir.path, 'from-main'));
    await nav('snapshots.title');
    await waitUntil(async () => (await rows.count()) === 2, 'the archive list');
    const source = page.locator('.snap-source select');
    for (const [c, kind] of [[folder, 'folder'], [remote, 'server'], [cloud, 's3']]) {
      const list = await call('ArchiveService', 'Snapshots', [c.id, project.id]);
      assert.deepEqual(list.map((s) => s.original), main.map((s) => s.id), c.name);
      assert.deepEqual(await restored(c.id, list[0].id, join(dir.path, `from-${kind}`)), want, c.name);
      const files = await call('ArchiveService', 'Ls', [c.id, list[0].id, '/files']);
      assert.ok(files.length > 0);
      await source.selectOption(c.id);
      await waitUntil(async () => (await rows.count()) === 2 && (await page.locator('.snap-error').count()) === 0, `${c.name}'s list`);
      await screenshot(page, 'snapshots', `copy-${kind}`, lang);
    }
    await source.selectOption('');

    // A new archive password moves every reachable copy; the unplugged one is not reached.
    const fresh = `${lang} new archive password 1`;
    await call('ArchiveService', 'ChangePassword', [fresh]);
    for (const [c, repo, extra] of places) {
      assert.ok(restic(repo, fresh, ['cat', 'config', '--no-lock'], extra).ok, `${c.name} opens with the new password`);
      assert.ok(!restic(repo, password, ['cat', 'config', '--no-lock'], extra).ok, `${c.name} no longer opens with the old one`);
      const synced = await call('ArchiveService', 'SyncCopy', [c.id]);
      assert.equal(synced.status.status, 'ok', `${c.name} after the change: ${synced.status.message}`);
    }

    // Deleting keeps every repository; the cloud key leaves the secret store.
    for (const c of [folder, remote, cloud]) await call('ArchiveService', 'DeleteCopy', [c.id]);
    for (const [c, repo, extra] of places) assert.ok(restic(repo, fresh, ['cat', 'config', '--no-lock'], extra).ok, `${c.name} is kept`);
    const secretsDir = join(dataDir, 'secrets');
    for (const f of readdirSync(secretsDir)) {
      assert.ok(!readFileSync(join(secretsDir, f), 'utf8').includes(s3.secret), `${f} holds the cloud key`);
    }
    const deleted = await call('ArchiveService', 'SyncCopy', [cloud.id]).catch((e) => e.message);
    assert.match(deleted, /ArchiveService\.SyncCopy: /);

    // Nothing secret in the configuration or on the backend's error output.
    for (const text of [readFileSync(join(dataDir, 'config.json'), 'utf8'), backend.stderr()]) {
      for (const secret of [s3.secret, password, fresh, peers.password]) assert.ok(!text.includes(secret));
    }
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await backend.stop();
    // The server copy lives in the test user's home, which outlives this test.
    rmSync(join(peers.home, serverPlace), { recursive: true, force: true });
    dir.remove();
  }
}

test('Archive copies in English', () => walk('en'));
test('Archive copies in Russian', () => walk('ru'));
