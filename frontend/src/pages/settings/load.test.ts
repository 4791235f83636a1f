import { describe, expect, it } from 'vitest';
import type { SettingsCalls, SettingsData } from './load';
import { Follower, loadSettings } from './load';

// Calls that answer when the test says so, and note the order they were asked in.
function backend() {
  const asked: string[] = [];
  const pending = new Map<string, { ok: (v: unknown) => void; no: (e: Error) => void }>();
  const call = (name: string) => () =>
    new Promise<never>((ok, no) => {
      asked.push(name);
      pending.set(name, { ok: ok as (v: unknown) => void, no });
    });
  const calls = {
    app: call('app'),
    archive: call('archive'),
    auto: call('auto'),
    copies: call('copies'),
    servers: call('servers'),
  } as unknown as SettingsCalls;
  const tick = () => new Promise((r) => setTimeout(r, 0));
  return {
    calls,
    asked,
    async answer(name: string, value: unknown = { name }) {
      pending.get(name)!.ok(value);
      await tick();
    },
    async refuse(name: string) {
      pending.get(name)!.no(new Error(`${name} failed`));
      await tick();
    },
  };
}

describe('the load sequence', () => {
  it('asks one after another, copies and servers together, and shows each part once it is in', async () => {
    const b = backend();
    const shown: Partial<SettingsData>[] = [];
    const done = loadSettings(b.calls, (p) => shown.push(p), () => true);
    expect(b.asked).toEqual(['app']);
    await b.answer('app');
    expect(shown).toEqual([{ app: { name: 'app' } }]);
    expect(b.asked).toEqual(['app', 'archive']);
    await b.answer('archive');
    await b.answer('auto');
    expect(b.asked).toEqual(['app', 'archive', 'auto', 'copies', 'servers']);
    await b.answer('servers', null);
    expect(shown).toHaveLength(3);
    await b.answer('copies', null);
    await done;
    expect(shown[3]).toEqual({ copies: [], servers: [] });
  });

  it('stops at the first failure, which the caller gets', async () => {
    const b = backend();
    const shown: Partial<SettingsData>[] = [];
    const done = loadSettings(b.calls, (p) => shown.push(p), () => true);
    await b.answer('app');
    const failed = expect(done).rejects.toThrow('archive failed');
    await b.refuse('archive');
    await failed;
    expect(b.asked).toEqual(['app', 'archive']);
    expect(shown).toEqual([{ app: { name: 'app' } }]);
  });

  it('drops an answer that arrives after the page was left, and asks nothing more', async () => {
    const b = backend();
    const shown: Partial<SettingsData>[] = [];
    let alive = true;
    const done = loadSettings(b.calls, (p) => shown.push(p), () => alive);
    await b.answer('app');
    alive = false;
    await b.answer('archive');
    await done;
    expect(shown).toEqual([{ app: { name: 'app' } }]);
    expect(b.asked).toEqual(['app', 'archive']);
  });
});

describe('following the archive and its copies', () => {
  // Every read waits until the test answers it by its number (from 0, in the order asked).
  function follower() {
    const reads: { part: string; ok: (v: unknown) => void; no: (e: Error) => void }[] = [];
    const read = (part: string) => () => new Promise((ok, no) => reads.push({ part, ok, no }));
    const shown: string[] = [];
    let alive = true;
    const f = new Follower(
      { archive: read('archive'), copies: read('copies') } as unknown as SettingsCalls,
      (p) => {
        if (p.archive) shown.push(`archive ${p.archive.path}`);
        if (p.copies) shown.push(`copies ${p.copies.length}`);
      },
      () => alive,
    );
    const tick = () => new Promise((r) => setTimeout(r, 0));
    return {
      f,
      shown,
      asked: () => reads.map((r) => r.part),
      leave: () => (alive = false),
      async answer(n: number, v: unknown) {
        reads[n].ok(v);
        await tick();
      },
      async refuse(n: number) {
        reads[n].no(new Error('no'));
        await tick();
      },
    };
  }
  const made = { path: '/b/archive', exists: true };

  it('reads both parts after a backup once the first load is done, and an event during it is not lost', async () => {
    const b = follower();
    b.f.heard();
    expect(b.asked()).toEqual([]);
    b.f.start();
    expect(b.asked()).toEqual(['archive', 'copies']);
    await b.answer(0, made);
    await b.answer(1, null);
    expect(b.shown).toEqual(['archive /b/archive', 'copies 0']);
    b.f.heard();
    expect(b.asked()).toHaveLength(4);
  });

  type Step = ['heard'] | ['read'] | ['changed'] | ['answer', number, string] | ['refuse', number] | ['leave'];
  it.each([
    ['an answer after a change made here is dropped', [['heard'], ['changed'], ['answer', 0, '/old']], []],
    ['of two reads answered out of order the later one stays', [['heard'], ['read'], ['answer', 2, '/new'], ['answer', 0, '/old']], ['archive /new']],
    ['a read asked after the change is shown', [['changed'], ['read'], ['answer', 0, '/new']], ['archive /new']],
    ['a failed read after a backup changes nothing and throws nowhere', [['heard'], ['refuse', 0], ['answer', 1, '']], ['copies 0']],
    ['nothing is shown once the page is left', [['heard'], ['leave'], ['answer', 0, '/new']], []],
  ] as [string, Step[], string[]][])('%s', async (_, steps, want) => {
    const b = follower();
    b.f.start();
    for (const s of steps) {
      if (s[0] === 'heard') b.f.heard();
      else if (s[0] === 'read') void b.f.read('archive');
      else if (s[0] === 'changed') b.f.changed('archive');
      else if (s[0] === 'answer') await b.answer(s[1], s[2] ? { path: s[2] } : []);
      else if (s[0] === 'refuse') await b.refuse(s[1]);
      else b.leave();
    }
    expect(b.shown).toEqual(want);
  });

  it('a read the page asked for itself throws its failure', async () => {
    const b = follower();
    const read = b.f.read('copies');
    const failed = expect(read).rejects.toThrow('no');
    await b.refuse(0);
    await failed;
  });
});
