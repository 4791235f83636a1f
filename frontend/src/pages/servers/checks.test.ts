import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setBridge } from '../../bridge/api';
import type { Server, TestResult, TestStatus } from '../../bridge/types';
import { setLang } from '../../i18n/i18n';
import { notices } from '../../state/notices';
import { dropServer, servers } from '../../state/servers';
import { deferred, fakeBackend, settle } from '../../testing/fakeBackend';
import { attachView, checking, testServer, trustHostKey } from './checks';
import { newServer } from './rules';

const server = (id: string, over: Partial<Server> = {}): Server => ({ ...newServer('#4f8cff'), id, name: `<b>${id}</b>`, host: '203.0.113.10', ...over });

const result = (s: Server, status: TestStatus, message: string, fingerprint = ''): TestResult => ({
  status,
  message,
  fingerprint,
  keyType: fingerprint ? 'ssh-ed25519' : '',
  latencyMs: 0,
  system: '',
  hostname: '',
  tools: null,
  server: { ...s, check: { status: status === 'ok' ? 'ok' : status.startsWith('hostkey') ? 'warning' : 'error', message, at: '2025-05-14T10:00:00Z', system: '' } },
});

let dialogs: string[] = [];
let detach: () => void = () => {};
const shown = () => notices.get().map((n) => [n.kind, n.text]);

beforeEach(() => {
  setLang('en');
  notices.set([]);
  checking.set({});
  servers.set({ list: [server('s1'), server('s2', { authType: 'keyfile', keyPath: '~/.ssh/id' })], loaded: true });
  dialogs = [];
  detach = attachView({ hostKey: (r) => dialogs.push(`hostkey ${r.fingerprint}`), installKey: (id) => dialogs.push(`install ${id}`) });
});

afterEach(() => {
  detach();
  setBridge(null);
  setLang('ru');
});

describe('server checks', () => {
  it('a second request while one runs is ignored, and the busy mark is shared', async () => {
    const answer = deferred<TestResult>();
    const backend = fakeBackend({ 'ServerService.Test': () => answer.promise });
    const first = testServer('s1');
    void testServer('s1');
    void trustHostKey(result(server('s1'), 'hostkey_unknown', 'New server', 'SHA256:abc'));
    expect(checking.get()).toEqual({ s1: true });
    answer.resolve(result(server('s1'), 'ok', 'Connected in 12 ms'));
    await first;
    expect(backend.called()).toEqual(['ServerService.Test']);
    expect(checking.get()).toEqual({});
    expect(shown()).toEqual([['success', '<b>s1</b>: Connected in 12 ms']]);
    expect(servers.get().list[0].check?.status).toBe('ok');
  });

  it.each([
    ['a new host key asks for trust', 's1', 'hostkey_unknown', ['hostkey SHA256:abc'], []],
    ['a changed host key asks for trust', 's1', 'hostkey_changed', ['hostkey SHA256:abc'], []],
    ['a refused app key offers to install it', 's1', 'auth_failed', ['install s1'], []],
    ['a refused own key is an error', 's2', 'auth_failed', [], [['error', '<b>s2</b>: Permission denied']]],
    ['an unreachable host is an error, not "ok"', 's1', 'error', [], [['error', '<b>s1</b>: Permission denied']]],
  ] as [string, string, TestStatus, string[], string[][]][])('%s', async (_, id, status, wantDialogs, wantNotices) => {
    const s = servers.get().list.find((x) => x.id === id)!;
    const fp = status.startsWith('hostkey') ? 'SHA256:abc' : '';
    fakeBackend({ 'ServerService.Test': () => result(s, status, 'Permission denied', fp) });
    await testServer(id);
    expect(dialogs).toEqual(wantDialogs);
    expect(shown()).toEqual(wantNotices);
  });

  it('an answer after the page was left opens no dialog; one for a deleted server does nothing', async () => {
    const a1 = deferred<TestResult>();
    const a2 = deferred<TestResult>();
    fakeBackend({ 'ServerService.Test': (id: string) => (id === 's1' ? a1.promise : a2.promise) });
    const t1 = testServer('s1');
    const t2 = testServer('s2');
    detach();
    dropServer('s2');
    a1.resolve(result(server('s1'), 'hostkey_changed', 'The server key has changed!', 'SHA256:abc'));
    a2.resolve(result(server('s2'), 'error', 'Connection refused'));
    await Promise.all([t1, t2]);
    expect(dialogs).toEqual([]);
    expect(shown()).toEqual([['error', '<b>s1</b>: The server key has changed!']]);
    expect(servers.get().list.map((s) => s.id)).toEqual(['s1']);
  });

  it('trusting sends exactly the fingerprint shown; a refusal trusts nothing and says why', async () => {
    const backend = fakeBackend({
      'ServerService.TrustHostKey': (_id: string, fp: string) => {
        if (fp !== 'SHA256:abc') throw new Error('the fingerprint does not match the key the server offered');
        return result(server('s1'), 'ok', 'Connected in 9 ms');
      },
    });
    await trustHostKey(result(server('s1'), 'hostkey_unknown', 'New server', 'SHA256:abc'));
    await trustHostKey(result(server('s1'), 'hostkey_unknown', 'New server', 'SHA256:abd'));
    await settle();
    expect(backend.calls.map((c) => c.args)).toEqual([
      ['s1', 'SHA256:abc'],
      ['s1', 'SHA256:abd'],
    ]);
    expect(shown()).toEqual([
      ['success', '<b>s1</b>: Connected in 9 ms'],
      ['error', 'The fingerprint does not match the key the server offered'],
    ]);
  });
});
