import { afterEach, describe, expect, it, vi } from 'vitest';
import { Bridge, connectionLost, connect, tokenFromHash, type HostWindow, type SocketLike } from './transport';

afterEach(() => {
  vi.restoreAllMocks();
});

function wire() {
  const sent: Array<Record<string, unknown>> = [];
  const bridge = new Bridge((text) => sent.push(JSON.parse(text)));
  return { bridge, sent };
}

describe('Bridge', () => {
  it('sends calls with increasing ids and matches replies by id, in any order', async () => {
    const { bridge, sent } = wire();
    const a = bridge.call('ServerService', 'Test', ['abc']);
    const b = bridge.call('AppService', 'Info', []);
    expect(sent).toEqual([
      { id: 1, service: 'ServerService', method: 'Test', args: ['abc'] },
      { id: 2, service: 'AppService', method: 'Info', args: [] },
    ]);
    bridge.receive(JSON.stringify({ id: 2, ok: true, result: { version: '0.6.0' } }));
    bridge.receive(JSON.stringify({ id: 1, ok: true, result: null }));
    await expect(b).resolves.toEqual({ version: '0.6.0' });
    await expect(a).resolves.toBeNull();
  });

  it('rejects a failed call with the backend text as the message', async () => {
    const { bridge } = wire();
    const p = bridge.call('ServerService', 'Save', [{}]);
    bridge.receive(JSON.stringify({ id: 1, ok: false, error: 'the port must be between 1 and 65535' }));
    await expect(p).rejects.toThrow(new Error('the port must be between 1 and 65535'));
  });

  it.each([
    ['not JSON', '{oops'],
    ['an unknown id', JSON.stringify({ id: 99, ok: true, result: 1 })],
    ['a reply without id', JSON.stringify({ ok: true, result: 1 })],
    ['a JSON scalar', '42'],
    ['null', 'null'],
  ])('ignores %s and keeps waiting', async (_, msg) => {
    const { bridge } = wire();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const p = bridge.call('AppService', 'Info', []);
    bridge.receive(msg);
    bridge.receive(JSON.stringify({ id: 1, ok: true, result: 'done' }));
    await expect(p).resolves.toBe('done');
  });

  it('answers each call once', async () => {
    const { bridge } = wire();
    const p = bridge.call('AppService', 'Info', []);
    bridge.receive({ id: 1, ok: true, result: 'first' });
    bridge.receive({ id: 1, ok: false, error: 'second' });
    await expect(p).resolves.toBe('first');
  });

  it('hands events to their listeners in arrival order, also when decoded already', () => {
    const { bridge } = wire();
    const seen: string[] = [];
    bridge.on('backup:log', (d) => seen.push(`log ${(d as { text: string }).text}`));
    bridge.on('backup:progress', (d) => seen.push(`progress ${(d as { phase: string }).phase}`));
    bridge.receive(JSON.stringify({ event: 'backup:progress', data: { phase: 'connect' } }));
    bridge.receive(JSON.stringify({ event: 'backup:log', data: { text: 'a' } }));
    bridge.receive({ event: 'backup:log', data: { text: 'b' } });
    bridge.receive(JSON.stringify({ event: 'setup:log', data: {} }));
    bridge.receive(JSON.stringify({ event: 'backup:progress', data: { phase: 'done' } }));
    expect(seen).toEqual(['progress connect', 'log a', 'log b', 'progress done']);
  });

  // Event numbers as they come → the numbers handed on, and after which ones a gap was told.
  it.each([
    ['numbers in a row', [1, 2, 3], [1, 2, 3], []],
    ['the first heard may be any number', [57, 58], [57, 58], []],
    ['a skipped number tells a gap after the event is handed on', [4, 5, 9, 10], [4, 5, 9, 10], [9]],
    ['a number heard already or an older one is dropped', [1, 2, 2, 1, 3], [1, 2, 3], []],
    ['an unnumbered event passes and leaves the count alone', [1, null, 2], [1, null, 2], []],
  ] as [string, (number | null)[], (number | null)[], number[]][])('event order: %s', (_, numbers, handed, gapsAfter) => {
    const { bridge } = wire();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const seen: (number | null)[] = [];
    const gaps: number[] = [];
    bridge.on('backup:log', (d) => seen.push((d as { seq?: number }).seq ?? null));
    bridge.onGap(() => gaps.push(seen[seen.length - 1] ?? 0));
    for (const seq of numbers) bridge.receive({ event: 'backup:log', data: seq === null ? {} : { seq } });
    expect(seen).toEqual(handed);
    expect(gaps).toEqual(gapsAfter);
  });

  it('counts events that nobody listens to, so a gap is not told for them', () => {
    const { bridge } = wire();
    let gaps = 0;
    bridge.onGap(() => gaps++);
    bridge.receive({ event: 'restore:progress', data: { seq: 1 } });
    bridge.receive({ event: 'setup:log', data: { seq: 2 } });
    bridge.receive({ event: 'backup:log', data: { seq: 3 } });
    expect([gaps, bridge.lastSeq]).toEqual([0, 3]);
  });

  it('stops a listener on unsubscribe, and a failing listener does not stop the others', () => {
    const { bridge } = wire();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const got: number[] = [];
    const off = bridge.on('update:state', () => got.push(1));
    bridge.on('update:state', () => {
      throw new Error('boom');
    });
    bridge.on('update:state', () => got.push(3));
    bridge.receive({ event: 'update:state', data: {} });
    off();
    bridge.receive({ event: 'update:state', data: {} });
    expect(got).toEqual([1, 3, 3]);
  });

  it('fails pending and later calls once closed', async () => {
    const { bridge, sent } = wire();
    const p = bridge.call('ProjectService', 'List', []);
    bridge.close(connectionLost());
    await expect(p).rejects.toThrow(connectionLost());
    await expect(bridge.call('ProjectService', 'List', [])).rejects.toThrow(connectionLost());
    expect(sent).toHaveLength(1);
  });

  it('rejects a call whose message cannot be sent', async () => {
    const bridge = new Bridge(() => {
      throw new Error('handler gone');
    });
    await expect(bridge.call('AppService', 'Info', [])).rejects.toThrow('handler gone');
  });
});

class FakeSocket implements SocketLike {
  static last: FakeSocket;
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  sent: string[] = [];
  constructor(public url: string) {
    FakeSocket.last = this;
  }
  send(text: string) {
    this.sent.push(text);
  }
  open() {
    this.onopen?.({});
  }
  message(data: unknown) {
    this.onmessage?.({ data: JSON.stringify(data) });
  }
  close() {
    this.onclose?.({});
  }
}

const TOKEN = 'ab'.repeat(32);

function browser(hash = `#token=${TOKEN}`) {
  const win: HostWindow = { location: { host: '127.0.0.1:4711', hash } };
  const bridge = connect(win, (url) => new FakeSocket(url));
  return { bridge, socket: FakeSocket.last };
}

describe('browser carrier', () => {
  it('opens one socket at /bridge of the page host', () => {
    const { socket } = browser();
    expect(socket.url).toBe('ws://127.0.0.1:4711/bridge');
  });

  it('queues calls until the socket opens, then sends the token first', async () => {
    const { bridge, socket } = browser();
    const a = bridge.call('AppService', 'Info', []);
    const b = bridge.call('ProjectService', 'List', []);
    expect(socket.sent).toEqual([]);
    socket.open();
    expect(socket.sent.map((s) => JSON.parse(s))).toEqual([
      { token: TOKEN },
      { id: 1, service: 'AppService', method: 'Info', args: [] },
      { id: 2, service: 'ProjectService', method: 'List', args: [] },
    ]);
    bridge.call('AppService', 'OpenDataDir', []);
    expect(JSON.parse(socket.sent[3])).toMatchObject({ id: 3, method: 'OpenDataDir' });
    socket.message({ id: 2, ok: true, result: [] });
    socket.message({ id: 1, ok: false, error: 'nope' });
    await expect(b).resolves.toEqual([]);
    await expect(a).rejects.toThrow('nope');
  });

  it('passes events through', () => {
    const { bridge, socket } = browser();
    socket.open();
    const seen: unknown[] = [];
    bridge.on('restore:progress', (d) => seen.push(d));
    socket.message({ event: 'restore:progress', data: { done: 1, total: 2 } });
    expect(seen).toEqual([{ done: 1, total: 2 }]);
  });

  it('fails pending, queued and later calls when the socket closes', async () => {
    const { bridge, socket } = browser();
    socket.open();
    const sentBefore = bridge.call('ProjectService', 'Start', ['p1']);
    socket.close();
    await expect(sentBefore).rejects.toThrow(connectionLost());
    await expect(bridge.call('ProjectService', 'Cancel', ['p1'])).rejects.toThrow(connectionLost());
  });

  it('fails calls queued before a socket that never opened', async () => {
    const { bridge, socket } = browser();
    const queued = bridge.call('AppService', 'Info', []);
    socket.close();
    await expect(queued).rejects.toThrow(connectionLost());
  });

  it('fails calls when the socket cannot even be created', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const bridge = connect({ location: { host: 'bad host', hash: '' } }, () => {
      throw new Error('SyntaxError');
    });
    await expect(bridge.call('AppService', 'Info', [])).rejects.toThrow(connectionLost());
  });
});

describe('window carrier', () => {
  function desktop() {
    const posted: string[] = [];
    const win: HostWindow = {
      location: { host: 'app', hash: '' },
      webkit: { messageHandlers: { qv: { postMessage: (m: string) => posted.push(m) } } },
    };
    const factory = vi.fn();
    const bridge = connect(win, factory);
    return { bridge, win, posted, factory };
  }

  it('defines the page function, then says it is ready; no socket is opened', () => {
    const { win, posted, factory } = desktop();
    expect(typeof win.__qv).toBe('function');
    expect(posted.map((m) => JSON.parse(m))).toEqual([{ ready: true }]);
    expect(factory).not.toHaveBeenCalled();
  });

  it('posts calls as JSON texts and takes replies and events through the page function', async () => {
    const { bridge, win, posted } = desktop();
    const p = bridge.call('ArchiveService', 'Restore', ['', 'snap', '/files', true, '/tmp/x']);
    expect(JSON.parse(posted[1])).toEqual({
      id: 1,
      service: 'ArchiveService',
      method: 'Restore',
      args: ['', 'snap', '/files', true, '/tmp/x'],
    });
    const lines: unknown[] = [];
    bridge.on('setup:log', (d) => lines.push(d));
    win.__qv!(JSON.stringify({ event: 'setup:log', data: { level: 'ok', text: '</script> \u2028 😀' } }));
    win.__qv!(JSON.stringify({ id: 1, ok: true, result: { target: '/tmp/x', files: 3, bytes: 10 } }));
    await expect(p).resolves.toEqual({ target: '/tmp/x', files: 3, bytes: 10 });
    expect(lines).toEqual([{ level: 'ok', text: '</script> \u2028 😀' }]);
  });
});

describe('token', () => {
  it.each([
    [`#token=${TOKEN}`, TOKEN],
    [`#other=1&token=${TOKEN}`, TOKEN],
    ['', ''],
    ['#', ''],
    ['#tok=1', ''],
  ])('%s → %s', (hash, want) => {
    expect(tokenFromHash(hash)).toBe(want);
  });
});
