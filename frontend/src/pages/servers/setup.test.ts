import { describe, expect, it } from 'vitest';
import type { Project, Report, ReportProject, Server, ServerSetup, SetupLine } from '../../bridge/types';
import { applyArgs, canApply, canUndo, dbTarget, needsMySQL, ownLine, planLines, systemName, uncoveredProjects, undoArgs } from './setup';

const proj = (over: Partial<ReportProject> = {}): ReportProject => ({
  id: 'p1',
  name: 'Shop',
  root: '/home/shop/www',
  exists: true,
  envPath: '',
  dbName: '',
  dbHost: '',
  dbPort: 0,
  ...over,
});

const report = (projects: ReportProject[], over: Partial<Report> = {}): Report => ({
  os: 'Debian GNU/Linux 12 (bookworm)',
  isRoot: true,
  acl: true,
  userExists: false,
  mysqlAdmin: true,
  mysqlServer: '10.11.6-MariaDB',
  siteHome: '/home/shop',
  projects,
  dbHost: '',
  dbPort: 0,
  dbForeign: false,
  ...over,
});

const setup = (over: Partial<ServerSetup> = {}): ServerSetup => ({
  user: 'quorvel',
  prevUser: 'shop',
  at: '2026-12-01T10:00:00Z',
  projects: { p1: { root: '~/www', db: { mode: 'env', envPath: '.env', name: '' } } },
  mysql: true,
  dbHost: '',
  dbPort: 0,
  prevAuthType: 'appkey',
  prevKeyPath: '',
  ...over,
});

const appKey = { authType: 'appkey' as const, keyPath: '' };
const creds = { adminUser: 'root', adminPassword: 'Adm pw', mysqlUser: 'root', mysqlPassword: 'My pw', dbConfirmed: false, skipCertCheck: false };

describe('plan lines', () => {
  it('lists the account, the acl package, every folder, every database and the key switch', () => {
    const r = report(
      [proj(), proj({ id: 'p2', root: '/srv/gone', exists: false }), proj({ id: 'p3', root: '/srv/blog', dbName: 'blog' })],
      { userExists: true, acl: false },
    );
    expect(planLines(r, { authType: 'keyfile', keyPath: '/home/me/.ssh/id_ed25519' })).toEqual([
      { key: 'setupw.planUserExists' },
      { key: 'setupw.planAclInstall' },
      { key: 'setupw.planAcl', values: { root: '/home/shop/www' } },
      { key: 'setupw.planMissing', values: { root: '/srv/gone' }, problem: true },
      { key: 'setupw.planAcl', values: { root: '/srv/blog' } },
      { key: 'setupw.planDb', values: { db: 'blog' } },
      { key: 'setupw.planAppKey', values: { path: '/home/me/.ssh/id_ed25519' } },
    ]);
  });

  it('a fresh server on the app key: only the account and the folder', () => {
    expect(planLines(report([proj()]), appKey)).toEqual([{ key: 'setupw.planUser' }, { key: 'setupw.planAcl', values: { root: '/home/shop/www' } }]);
  });

  it.each([
    ['a loopback server: named, no warning', { dbHost: '127.0.0.2', dbPort: 3307 }, [{ key: 'setupw.planDbServer', values: { server: '127.0.0.2:3307' } }]],
    [
      'a foreign server: named and marked',
      { dbHost: 'db.attacker.example', dbPort: 3306, dbForeign: true },
      [
        { key: 'setupw.planDbServer', values: { server: 'db.attacker.example:3306' } },
        { key: 'setupw.planDbForeign', values: { host: 'db.attacker.example' }, warning: true },
      ],
    ],
    ['the local socket: no server line', {}, []],
  ])('the database server the MySQL login goes to: %s', (_name, over, want) => {
    const lines = planLines(report([proj({ dbName: 'shop', dbHost: (over as Partial<Report>).dbHost ?? '' })], over), appKey);
    expect(lines.slice(3)).toEqual(want);
  });

  it.each([
    ['', 0, ''],
    ['db.example.net', 0, 'db.example.net:3306'],
    ['10.0.0.5', 3307, '10.0.0.5:3307'],
    ['fd00::5', 3306, '[fd00::5]:3306'],
  ])('database server %s port %d reads %s', (host, port, want) => {
    expect(dbTarget(host, port)).toBe(want);
  });

  it('an unknown system reads as Linux', () => {
    expect(systemName(report([], { os: '  ' }))).toBe('Linux');
    expect(systemName(report([]))).toBe('Debian GNU/Linux 12 (bookworm)');
  });
});

describe('MySQL administrator needed', () => {
  it.each([
    ['no database', [proj()], true, false],
    ['local database, socket admin', [proj({ dbName: 'shop' })], true, false],
    ['local database by name', [proj({ dbName: 'shop', dbHost: 'LocalHost' })], true, false],
    ['local database on ::1', [proj({ dbName: 'shop', dbHost: '::1' })], true, false],
    ['local database, no socket admin', [proj({ dbName: 'shop' })], false, true],
    ['remote database, socket admin', [proj({ dbName: 'shop', dbHost: '10.0.0.5' })], true, true],
    ['remote host named 127.0.0.2', [proj({ dbName: 'shop', dbHost: '127.0.0.2' })], true, true],
    ['a host without a database does not count', [proj({ dbHost: '10.0.0.5' })], false, false],
  ])('%s', (_name, projects, mysqlAdmin, want) => {
    expect(needsMySQL(report(projects, { mysqlAdmin }))).toBe(want);
  });

  const remote = report([proj({ dbName: 'shop', dbHost: 'db.example.com' })], { dbHost: 'db.example.com', dbPort: 3306, dbForeign: true });
  it.each([
    ['remote, no MySQL login', remote, { mysqlUser: '', dbConfirmed: true }, false],
    ['remote, blank MySQL login', remote, { mysqlUser: '  ', dbConfirmed: true }, false],
    ['remote, server not confirmed', remote, { mysqlUser: 'root', dbConfirmed: false }, false],
    ['remote, login and server confirmed', remote, { mysqlUser: 'root', dbConfirmed: true }, true],
    ['a missing folder', report([proj(), proj({ exists: false })]), { mysqlUser: 'root', dbConfirmed: true }, false],
    ['local socket: nothing to confirm', report([proj({ dbName: 'shop' })]), { mysqlUser: '', dbConfirmed: false }, true],
  ])('Set up may start: %s', (_name, r, c, want) => {
    expect(canApply(r, c)).toBe(want);
  });

  it.each([
    ['local, socket admin', report([proj({ dbName: 'shop' })]), {}, ['', '', '', false]],
    ['local, password admin', report([proj({ dbName: 'shop' })], { mysqlAdmin: false }), {}, ['root', 'My pw', '', false]],
    ['local: the certificate choice does not travel', report([proj({ dbName: 'shop' })], { mysqlAdmin: false }), { dbConfirmed: true, skipCertCheck: true }, ['root', 'My pw', '', false]],
    ['remote, unconfirmed: no server sent', remote, { skipCertCheck: true }, ['root', 'My pw', '', false]],
    ['remote, confirmed', remote, { dbConfirmed: true }, ['root', 'My pw', 'db.example.com:3306', false]],
    ['remote, confirmed, certificate skipped', remote, { dbConfirmed: true, skipCertCheck: true }, ['root', 'My pw', 'db.example.com:3306', true]],
  ])('Apply arguments: %s', (_name, r, over, tail) => {
    expect(applyArgs('s1', r, { ...creds, ...over })).toEqual(['s1', 'root', 'Adm pw', ...tail]);
  });
});

describe('undo arguments', () => {
  it.each([
    ['local database, no MySQL password typed', setup(), { mysqlPassword: '' }, ['', '', '', false]],
    ['local database, password typed', setup(), { dbConfirmed: true }, ['root', 'My pw', '', false]],
    ['remote database, unconfirmed', setup({ dbHost: '10.0.0.5', dbPort: 3306 }), {}, ['root', 'My pw', '', false]],
    ['remote database, confirmed', setup({ dbHost: '10.0.0.5', dbPort: 3307 }), { dbConfirmed: true, skipCertCheck: true }, ['root', 'My pw', '10.0.0.5:3307', true]],
    ['remote database without a password still names the login', setup({ dbHost: '10.0.0.5' }), { mysqlPassword: '', dbConfirmed: true }, ['root', '', '10.0.0.5:3306', false]],
  ])('%s', (_name, s, over, mysql) => {
    expect(undoArgs('s1', s, { ...creds, ...over })).toEqual(['s1', 'root', 'Adm pw', ...mysql]);
  });

  it.each([
    ['local: the admin login is enough', setup(), { mysqlUser: '', mysqlPassword: '' }, true],
    ['blank admin', setup(), { adminUser: ' ' }, false],
    ['remote: MySQL password missing', setup({ dbHost: 'db.example.com' }), { mysqlPassword: '' }, false],
    ['remote: MySQL login missing', setup({ dbHost: 'db.example.com' }), { mysqlUser: ' ' }, false],
    ['remote: both given, server unconfirmed', setup({ dbHost: 'db.example.com' }), {}, false],
    ['remote: both given, server confirmed', setup({ dbHost: 'db.example.com' }), { dbConfirmed: true }, true],
    ['remote host recorded but no MySQL user made', setup({ dbHost: 'db.example.com', mysql: false }), { mysqlPassword: '' }, true],
  ])('%s', (_name, s, over, want) => {
    expect(canUndo(s, { ...creds, ...over })).toBe(want);
  });
});

describe('offer the setup again', () => {
  const project = (id: string, serverId = 's1') => ({ id, serverId }) as Project;
  const server = (s: ServerSetup | null) => ({ id: 's1', setup: s }) as Server;

  it.each([
    ['no setup: nothing to add', null, ['p1', 'p2'], []],
    ['every project covered', setup(), ['p1'], []],
    ['a project added later', setup(), ['p1', 'p2'], ['p2']],
    ['a record without projects', setup({ projects: null }), ['p1'], ['p1']],
    ['a project named like an object member', setup(), ['p1', 'constructor'], ['constructor']],
  ])('%s', (_name, s, ids, want) => {
    const list = [...ids.map((id) => project(id)), project('p9', 'other')];
    expect(uncoveredProjects(server(s), list).map((p) => p.id)).toEqual(want);
  });
});

describe('whose setup log a line is', () => {
  const l = (serverId: string, text: string): SetupLine => ({ level: 'info', text, serverId });
  // Two windows set up two servers at once; every window hears every line.
  const stream = [l('s1', 'a1'), l('s2', 'b1'), l('s1', 'a2'), l('s2', 'b2'), l('s3', 'c1')];
  it.each([
    ['the wizard of s1 while its call runs', 's1', true, ['a1', 'a2']],
    ['the wizard of s2 while its call runs', 's2', true, ['b1', 'b2']],
    ['a wizard whose call is not running', 's1', false, []],
    ['a wizard of a server nobody sets up', 's9', true, []],
  ] as [string, string, boolean, string[]][])('%s', (_, server, running, want) => {
    expect(stream.filter((line) => ownLine(line, server, running)).map((line) => line.text)).toEqual(want);
  });
});
