import { describe, expect, it } from 'vitest';
import type { SettingsCalls, SettingsData } from './load';
import { loadSettings } from './load';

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
