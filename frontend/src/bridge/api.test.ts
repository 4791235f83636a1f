import { afterEach, describe, expect, it } from 'vitest';
import { fakeBackend, settle } from '../testing/fakeBackend';
import { api, on, setBridge } from './api';
import type { CopyTarget, Project, Server, Updates } from './types';

afterEach(() => setBridge(null));

const server = { id: 's1', name: 'Prod' } as Server;
const project = { id: 'p1', name: 'Shop' } as Project;
const copy = { id: '', kind: 's3', created: '0001-01-01T00:00:00Z' } as CopyTarget;
const updates: Updates = { manual: false, askFirst: true, beta: false, lastCheck: '0001-01-01T00:00:00Z' };

// Every operation the page may call, with the arguments it sends, in order.
const operations: Array<[string, (a: typeof api) => Promise<unknown>, unknown[]]> = [
  ['AppService.Info', (a) => a.AppService.Info(), []],
  ['AppService.OpenDataDir', (a) => a.AppService.OpenDataDir(), []],
  ['AppService.SetLanguage', (a) => a.AppService.SetLanguage('en'), ['en']],
  ['ServerService.List', (a) => a.ServerService.List(), []],
  ['ServerService.Save', (a) => a.ServerService.Save(server), [server]],
  ['ServerService.Delete', (a) => a.ServerService.Delete('s1'), ['s1']],
  ['ServerService.Test', (a) => a.ServerService.Test('s1'), ['s1']],
  ['ServerService.TrustHostKey', (a) => a.ServerService.TrustHostKey('s1', 'SHA256:x'), ['s1', 'SHA256:x']],
  ['ServerService.InstallKey', (a) => a.ServerService.InstallKey('s1', 'pw'), ['s1', 'pw']],
  ['SetupService.Inspect', (a) => a.SetupService.Inspect('s1', 'root', 'pw'), ['s1', 'root', 'pw']],
  [
    'SetupService.Apply',
    (a) => a.SetupService.Apply('s1', 'root', 'pw', 'root', 'mpw', 'db.example.net:3306', false),
    ['s1', 'root', 'pw', 'root', 'mpw', 'db.example.net:3306', false],
  ],
  ['SetupService.Undo', (a) => a.SetupService.Undo('s1', 'root', 'pw', '', '', '', false), ['s1', 'root', 'pw', '', '', '', false]],
  ['ProjectService.List', (a) => a.ProjectService.List(), []],
  ['ProjectService.Save', (a) => a.ProjectService.Save(project), [project]],
  ['ProjectService.Delete', (a) => a.ProjectService.Delete('p1'), ['p1']],
  ['ProjectService.Discover', (a) => a.ProjectService.Discover('s1'), ['s1']],
  ['ProjectService.Start', (a) => a.ProjectService.Start('p1'), ['p1']],
  ['ProjectService.Cancel', (a) => a.ProjectService.Cancel('p1'), ['p1']],
  ['ProjectService.Running', (a) => a.ProjectService.Running(), []],
  ['ProjectService.State', (a) => a.ProjectService.State('p1'), ['p1']],
  ['ProjectService.OpenStorage', (a) => a.ProjectService.OpenStorage(''), ['']],
  ['ProjectService.SetStorage', (a) => a.ProjectService.SetStorage('/mnt/nas'), ['/mnt/nas']],
  ['ArchiveService.Info', (a) => a.ArchiveService.Info(), []],
  ['ArchiveService.RevealPassword', (a) => a.ArchiveService.RevealPassword(), []],
  ['ArchiveService.SetPassword', (a) => a.ArchiveService.SetPassword('secret'), ['secret']],
  ['ArchiveService.ChangePassword', (a) => a.ArchiveService.ChangePassword('long secret!'), ['long secret!']],
  [
    'ArchiveService.SetRetention',
    (a) => a.ArchiveService.SetRetention({ last: 3, daily: 7, weekly: 4, monthly: 12 }),
    [{ last: 3, daily: 7, weekly: 4, monthly: 12 }],
  ],
  ['ArchiveService.Check', (a) => a.ArchiveService.Check(), []],
  ['ArchiveService.Snapshots', (a) => a.ArchiveService.Snapshots('', 'p1'), ['', 'p1']],
  ['ArchiveService.Ls', (a) => a.ArchiveService.Ls('c1', 'snap', '/files'), ['c1', 'snap', '/files']],
  [
    'ArchiveService.Restore',
    (a) => a.ArchiveService.Restore('', 'snap', '', true, '/home/u/Downloads/Quorvel/shop'),
    ['', 'snap', '', true, '/home/u/Downloads/Quorvel/shop'],
  ],
  [
    'ArchiveService.DefaultRestoreDir',
    (a) => a.ArchiveService.DefaultRestoreDir('p1', '2025-05-01T13:05:00+03:00'),
    ['p1', '2025-05-01T13:05:00+03:00'],
  ],
  ['ArchiveService.OpenPath', (a) => a.ArchiveService.OpenPath('/tmp'), ['/tmp']],
  ['ArchiveService.OpenWorkDir', (a) => a.ArchiveService.OpenWorkDir(), []],
  ['ArchiveService.Copies', (a) => a.ArchiveService.Copies(), []],
  ['ArchiveService.SaveCopy', (a) => a.ArchiveService.SaveCopy(copy, ''), [copy, '']],
  ['ArchiveService.SyncCopy', (a) => a.ArchiveService.SyncCopy('c1'), ['c1']],
  ['ArchiveService.DeleteCopy', (a) => a.ArchiveService.DeleteCopy('c1'), ['c1']],
  ['AutomationService.Info', (a) => a.AutomationService.Info(), []],
  ['AutomationService.SetAutostart', (a) => a.AutomationService.SetAutostart(true), [true]],
  ['AutomationService.ConnectTelegram', (a) => a.AutomationService.ConnectTelegram('123:abc'), ['123:abc']],
  ['AutomationService.FindTelegramChat', (a) => a.AutomationService.FindTelegramChat(), []],
  ['AutomationService.SetTelegramOptions', (a) => a.AutomationService.SetTelegramOptions(false, true), [false, true]],
  ['AutomationService.SendTelegramTest', (a) => a.AutomationService.SendTelegramTest(), []],
  ['AutomationService.DisconnectTelegram', (a) => a.AutomationService.DisconnectTelegram(), []],
  ['AutomationService.SetDesktopNotify', (a) => a.AutomationService.SetDesktopNotify(true), [true]],
  ['AutomationService.SetRunLimits', (a) => a.AutomationService.SetRunLimits(3, 1), [3, 1]],
  ['AutomationService.NextRuns', (a) => a.AutomationService.NextRuns(), []],
  ['AutomationService.BackupAll', (a) => a.AutomationService.BackupAll(), []],
  ['UpdateService.Info', (a) => a.UpdateService.Info(), []],
  ['UpdateService.Check', (a) => a.UpdateService.Check(), []],
  ['UpdateService.Install', (a) => a.UpdateService.Install(), []],
  ['UpdateService.SetSettings', (a) => a.UpdateService.SetSettings(updates), [updates]],
  ['UpdateService.DismissUpdated', (a) => a.UpdateService.DismissUpdated(), []],
];

describe('operations', () => {
  it.each(operations)('%s goes out under its name with its arguments in order', async (name, invoke, args) => {
    const backend = fakeBackend({ [name]: () => 'answer' });
    await expect(invoke(api)).resolves.toBe('answer');
    expect(backend.calls).toEqual([{ id: 1, service: name.split('.')[0], method: name.split('.')[1], args }]);
  });

  it('offers exactly the operations listed above', () => {
    const offered = Object.entries(api).flatMap(([service, ops]) => Object.keys(ops).map((m) => `${service}.${m}`));
    expect(offered.sort()).toEqual(operations.map(([name]) => name).sort());
  });
});

describe('events', () => {
  it('delivers typed payloads until unsubscribed', async () => {
    const backend = fakeBackend();
    const phases: string[] = [];
    const off = on('backup:progress', (p) => phases.push(p.phase));
    backend.emit('backup:progress', { projectId: 'p1', phase: 'db', done: 0, total: 0 });
    off();
    backend.emit('backup:progress', { projectId: 'p1', phase: 'files', done: 0, total: 0 });
    await settle();
    expect(phases).toEqual(['db']);
  });
});
