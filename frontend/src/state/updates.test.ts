import { afterEach, describe, expect, it } from 'vitest';
import { api, setBridge } from '../bridge/api';
import type { UpdateInfo, UpdateState } from '../bridge/types';
import { deferred, fakeBackend, settle } from '../testing/fakeBackend';
import { dismissJustUpdated, notesFor, startUpdates, updateCall, updateInfo, updatePending } from './updates';

const info = (state: UpdateState, extra: Partial<UpdateInfo> = {}): UpdateInfo =>
  ({ current: '0.6.0', supported: true, state, available: null, justUpdated: null, ...extra }) as UpdateInfo;

let stop: (() => void) | null = null;

afterEach(() => {
  stop?.();
  stop = null;
  updateInfo.set(null);
  setBridge(null);
});

describe('pending update', () => {
  it.each([
    ['available', true],
    ['downloading', true],
    ['ready', true],
    ['installing', true],
    ['idle', false],
    ['checking', false],
    ['uptodate', false],
    ['error', false],
  ] as [UpdateState, boolean][])('%s → %s', (state, pending) => {
    expect(updatePending(info(state))).toBe(pending);
  });

  it('is not pending before the state is known', () => {
    expect(updatePending(null)).toBe(false);
  });
});

describe('release notes', () => {
  it.each([
    [{ ru: 'Исправления', en: 'Fixes' }, 'en', 'Fixes'],
    [{ ru: 'Исправления', en: '' }, 'en', 'Исправления'],
    [{ en: '  ', ru: 'Исправления' }, 'en', 'Исправления'],
    [{ de: 'Fehler behoben' }, 'ru', 'Fehler behoben'],
    [{}, 'ru', ''],
    [null, 'en', ''],
  ] as [Record<string, string> | null, 'ru' | 'en', string][])('%j in %s → %j', (notes, lang, want) => {
    expect(notesFor(notes, lang)).toBe(want);
  });
});

describe('update state', () => {
  it('loads the state at start', async () => {
    fakeBackend({ 'UpdateService.Info': () => info('available') });
    stop = startUpdates();
    await settle();
    expect(updateInfo.get()?.state).toBe('available');
  });

  it('keeps an event that overtook the answer', async () => {
    const answer = deferred<UpdateInfo>();
    const backend = fakeBackend({ 'UpdateService.Info': () => answer.promise });
    stop = startUpdates();
    backend.emit('update:state', info('downloading'));
    answer.resolve(info('available'));
    await settle();
    expect(updateInfo.get()?.state).toBe('downloading');
  });

  it('stays quiet when the backend has no update service', async () => {
    fakeBackend({});
    stop = startUpdates();
    await settle();
    expect(updateInfo.get()).toBeNull();
  });

  it('forgets the "what\'s new" notice for good once closed', async () => {
    const just = { from: '0.5.9', to: '0.6.0', notes: { en: 'New' } };
    const backend = fakeBackend({ 'UpdateService.Info': () => info('idle', { justUpdated: just }), 'UpdateService.DismissUpdated': () => null });
    stop = startUpdates();
    await settle();
    expect(updateInfo.get()?.justUpdated).toEqual(just);
    dismissJustUpdated();
    expect(updateInfo.get()?.justUpdated).toBeNull();
    backend.emit('update:state', info('checking', { justUpdated: just }));
    await settle();
    expect(updateInfo.get()).toMatchObject({ state: 'checking', justUpdated: null });
    expect(backend.called()).toContain('UpdateService.DismissUpdated');
  });
});

describe('answers of the update operations', () => {
  // Each row: what happens while the call is on its way, and the state the page keeps.
  it.each([
    ['no event meanwhile: the answer is the state', [], 'uptodate'],
    ['an event meanwhile is newer than the answer', ['installing'], 'installing'],
    ['the last of several events stays', ['checking', 'available'], 'available'],
  ] as [string, UpdateState[], UpdateState][])('%s', async (_name, events, want) => {
    const answer = deferred<UpdateInfo>();
    const backend = fakeBackend({ 'UpdateService.Info': () => info('idle'), 'UpdateService.Check': () => answer.promise });
    stop = startUpdates();
    await settle();
    const call = updateCall(() => api.UpdateService.Check());
    for (const e of events) backend.emit('update:state', info(e));
    answer.resolve(info('uptodate'));
    expect((await call).state).toBe('uptodate');
    expect(updateInfo.get()?.state).toBe(want);
  });

  it('reads the state again after missed events', async () => {
    let now: UpdateState = 'idle';
    const backend = fakeBackend({ 'UpdateService.Info': () => info(now) });
    stop = startUpdates();
    backend.emit('update:state', { ...info('checking'), seq: 1 });
    now = 'ready';
    backend.emit('backup:log', { seq: 3 });
    await settle();
    expect(updateInfo.get()?.state).toBe('ready');
  });

  it('counts only events after the call went out', async () => {
    const backend = fakeBackend({ 'UpdateService.Info': () => info('idle'), 'UpdateService.Check': () => info('available') });
    stop = startUpdates();
    backend.emit('update:state', info('checking'));
    await settle();
    await updateCall(() => api.UpdateService.Check());
    expect(updateInfo.get()?.state).toBe('available');
  });
});
