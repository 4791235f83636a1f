// A data folder's config.json with servers and projects in every state the screens show: each
// server check, each last-run result and a project never run, each database and schedule mode,
// and names and messages with markup, quotes, Cyrillic and long paths.
//
// Times are relative to `now`, and the last successes are `now`, so that no schedule is due and
// the automation leaves the projects alone while the screens are looked at.
//
// As a program: node fixture.mjs LANG BACKUP_DIR  prints the file (the window test uses it).
import { fileURLToPath } from 'node:url';

const ZERO = '0001-01-01T00:00:00Z';

export const SERVERS = {
  online: '1000000000000001',
  confirm: '1000000000000002',
  failed: '1000000000000003',
  keyfile: '1000000000000004',
};

export const PROJECTS = {
  ok: '2000000000000001',
  warning: '2000000000000002',
  error: '2000000000000003',
  canceled: '2000000000000004',
  never: '2000000000000005',
};

export function uiConfig({ language, backupDir, now = new Date() }) {
  const ago = (minutes) => new Date(now.getTime() - minutes * 60000).toISOString();
  const check = (status, message, minutes, system = '') => ({ status, message, at: ago(minutes), system });
  const server = (id, name, host, port, user, extra) => ({
    id,
    name,
    host,
    port,
    user,
    authType: 'appkey',
    keyPath: '',
    color: '',
    notes: '',
    check: null,
    created: ago(60 * 24 * 30),
    setup: null,
    ...extra,
  });
  const run = (status, message, minutes, extra = {}) => ({
    status,
    message,
    started: ago(minutes + 3),
    finished: ago(minutes),
    files: 0,
    size: 0,
    changed: 0,
    downloaded: 0,
    dbName: '',
    dbSize: 0,
    warnings: 0,
    snapshotId: '',
    archived: 0,
    ...extra,
  });
  const project = (id, name, serverId, root, extra) => ({
    id,
    name,
    serverId,
    color: '',
    root,
    excludes: [],
    db: { mode: 'none', envPath: '.env', name: '' },
    folder: id,
    schedule: { mode: 'off', time: '03:00', weekdays: null, hours: 6 },
    lastRun: null,
    lastSuccess: now.toISOString(),
    created: ago(60 * 24 * 30),
    ...extra,
  });

  return {
    version: 1,
    settings: {
      language,
      backupDir,
      lastCheck: { status: 'ok', message: '', at: now.toISOString(), system: '' },
    },
    servers: [
      server(SERVERS.online, 'Production · shop.example.com', '203.0.113.10', 22, 'deploy', {
        color: '#22c55e',
        check: check('ok', 'Connected in 84 ms', 5, 'Debian GNU/Linux 12 (bookworm) · Linux 6.1.0-18-amd64 x86_64'),
      }),
      server(SERVERS.confirm, 'Staging <b>&amp;</b> «тест»', 'staging.example.com', 2222, 'www-data', {
        color: '#f5a524',
        check: check('warning', 'New server: confirm the key fingerprint', 60),
      }),
      server(SERVERS.failed, 'Old VPS', '198.51.100.23', 22, 'root', {
        color: '#f05252',
        check: check('error', 'The server is not responding (timeout). Check the address, port and firewall', 60 * 26),
        notes: 'Hosting: example provider\nplan "S"\ttab',
      }),
      server(SERVERS.keyfile, 'Build box', '192.0.2.44', 22, 'ci', {
        authType: 'keyfile',
        keyPath: '/home/me/.ssh/id_ed25519_build',
        color: '#a87bff',
      }),
    ],
    projects: [
      project(PROJECTS.ok, 'Магазин «Ромашка»', SERVERS.online, '~/www/shop.example.com', {
        color: '#4f8cff',
        db: { mode: 'env', envPath: '.env', name: '' },
        excludes: ['cache/', '*.log'],
        schedule: { mode: 'daily', time: '03:00', weekdays: [1, 2, 3, 4, 5], hours: 6 },
        lastRun: run('ok', 'Done in 1 min 12 s', 40, {
          files: 12841,
          size: 1288490188,
          dbName: 'shop',
          dbSize: 48758374,
          snapshotId: 'a1b2c3d4',
        }),
      }),
      project(PROJECTS.warning, 'Blog <b>news</b> & "quotes"', SERVERS.confirm, '/var/www/blog.example.com/data/www/blog.example.com', {
        color: '#ec4899',
        db: { mode: 'mycnf', envPath: '.env', name: 'blog_db' },
        schedule: { mode: 'interval', time: '03:00', weekdays: null, hours: 6 },
        lastRun: run('warning', 'Done with warnings: 2', 60 * 5, { files: 342, size: 73400320, warnings: 2 }),
      }),
      project(PROJECTS.error, 'Landing', SERVERS.failed, '/var/www/landing.example.com/public_html/releases/2024-11-30/current/web', {
        color: '#14b8a6',
        lastRun: run(
          'error',
          'Could not read /var/www/landing.example.com/public_html/releases/2024-11-30/current/web/uploads/<b>very-long-folder-name-without-any-breaks</b>: permission denied',
          60 * 24 * 2,
        ),
      }),
      project(PROJECTS.canceled, 'Docs', SERVERS.online, '~/www/docs.example.com', {
        color: '#64748b',
        lastRun: run('canceled', 'Stopped', 60 * 24 * 3),
      }),
      project(PROJECTS.never, 'A project whose name is much too long to fit on one line of its card', SERVERS.keyfile, '~/sites/new', {
        lastSuccess: ZERO,
      }),
    ],
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [language = 'en', backupDir = ''] = process.argv.slice(2);
  process.stdout.write(`${JSON.stringify(uiConfig({ language, backupDir }), null, 2)}\n`);
}
