import { describe, expect, it } from 'vitest';
import type { UpdateInfo, UpdateState, Updates } from '../../bridge/types';
import { buttons, download, lastCheck, optionBoxes, showNotes, stateLine, staticPanel, withOption } from './updates';

const settings: Updates = { manual: false, askFirst: false, beta: false, lastCheck: '2026-12-01T10:00:00+03:00' };
const release = { version: '1.0.1', notes: 'Faster backups', publishedAt: '2026-12-01T10:00:00Z', size: 2048 };
const info = (state: UpdateState, extra: Partial<UpdateInfo> = {}): UpdateInfo => ({
  current: '1.0.0',
  supported: true,
  packaged: false,
  settings,
  state,
  available: release,
  written: 0,
  total: 0,
  error: '',
  waiting: false,
  justUpdated: null,
  ...extra,
});

describe('state line', () => {
  it.each([
    ['checking', {}, { icon: 'spinner', key: 'upd.checking' }],
    ['available', {}, { icon: 'download', key: 'upd.available', values: { version: '1.0.1', size: 2048 } }],
    ['available', { available: null }, { icon: null, key: 'upd.current', values: { version: '1.0.0' } }],
    ['downloading', { written: 512, total: 1024 }, { icon: 'spinner', key: 'upd.downloading', values: { done: 512, total: 1024 } }],
    ['ready', {}, { icon: 'check', key: 'upd.ready', values: { version: '1.0.1' }, note: 'upd.readyAuto' }],
    ['ready', { settings: { ...settings, askFirst: true } }, { icon: 'check', key: 'upd.ready', values: { version: '1.0.1' }, note: undefined }],
    ['ready', { waiting: true, settings: { ...settings, askFirst: true } }, { icon: 'check', key: 'upd.ready', values: { version: '1.0.1' }, note: 'upd.waitingBackup' }],
    ['ready', { available: null }, { icon: null, key: 'upd.current', values: { version: '1.0.0' } }],
    ['installing', {}, { icon: 'spinner', key: 'upd.installing' }],
    ['error', { error: 'could not reach the update server' }, { icon: 'alert', key: null, text: 'could not reach the update server' }],
    ['uptodate', { available: null }, { icon: 'check', key: 'upd.upToDate', values: { version: '1.0.0' } }],
    ['idle', { available: null }, { icon: null, key: 'upd.current', values: { version: '1.0.0' } }],
    ['paused' as UpdateState, {}, { icon: null, key: 'upd.current', values: { version: '1.0.0' } }],
  ] as [UpdateState, Partial<UpdateInfo>, object][])('%s %j', (state, extra, line) => {
    expect(stateLine(info(state, extra))).toEqual(line);
  });
});

describe('download share', () => {
  it.each([
    ['half', 512, 1024, 2048, { done: 512, total: 1024, percent: 50 }],
    ['rounded', 1, 3, 0, { done: 1, total: 3, percent: 33 }],
    ['rounded up', 2, 3, 0, { done: 2, total: 3, percent: 67 }],
    ['no total yet: the release size', 1024, 0, 2048, { done: 1024, total: 2048, percent: 50 }],
    ['neither total nor size', 1024, 0, 0, { done: 1024, total: 0, percent: 0 }],
    ['more written than announced', 4096, 1024, 0, { done: 4096, total: 1024, percent: 100 }],
    ['nothing yet', 0, 0, 0, { done: 0, total: 0, percent: 0 }],
    ['a negative count', -5, 100, 0, { done: 0, total: 100, percent: 0 }],
  ])('%s', (_name, written, total, size, want) => {
    expect(download({ written, total, available: { ...release, size } })).toEqual(want);
  });

  it('knows no size without a release', () => {
    expect(download({ written: 10, total: 0, available: null })).toEqual({ done: 10, total: 0, percent: 0 });
  });
});

describe('last check', () => {
  it.each([
    ['idle', '2026-12-01T10:00:00+03:00', '2026-12-01T10:00:00+03:00'],
    ['checking', '2026-12-01T10:00:00+03:00', null],
    ['uptodate', '0001-01-01T00:00:00Z', null],
    ['error', '', null],
  ] as [UpdateState, string, string | null][])('%s, %s → %s', (state, at, want) => {
    expect(lastCheck({ state, settings: { ...settings, lastCheck: at } })).toBe(want);
  });
});

describe('buttons and notes', () => {
  it.each([
    ['idle', {}, { install: false, restart: false, check: true }, false],
    ['checking', {}, { install: false, restart: false, check: false }, false],
    ['uptodate', { available: null }, { install: false, restart: false, check: true }, false],
    ['available', {}, { install: true, restart: false, check: true }, true],
    ['downloading', {}, { install: false, restart: false, check: false }, true],
    ['ready', {}, { install: false, restart: true, check: false }, true],
    ['ready', { waiting: true }, { install: false, restart: false, check: false }, true],
    ['installing', {}, { install: false, restart: false, check: false }, false],
    ['error', {}, { install: true, restart: false, check: true }, false],
    ['error', { available: null }, { install: false, restart: false, check: true }, false],
  ] as [UpdateState, Partial<UpdateInfo>, object, boolean][])('%s %j', (state, extra, want, notes) => {
    expect(buttons(info(state, extra))).toEqual(want);
    expect(showNotes(info(state, extra))).toBe(notes);
  });
});

describe('options', () => {
  it.each([
    [{ manual: false, askFirst: false, beta: false }, { check: true, install: true, installDisabled: false, beta: false }],
    [{ manual: true, askFirst: false, beta: true }, { check: false, install: true, installDisabled: true, beta: true }],
    [{ manual: false, askFirst: true, beta: false }, { check: true, install: false, installDisabled: false, beta: false }],
  ])('%j → %j', (s, boxes) => {
    expect(optionBoxes({ ...settings, ...s })).toEqual(boxes);
  });

  it.each([
    ['check', false, { manual: true, askFirst: true, beta: true }],
    ['check', true, { manual: false, askFirst: true, beta: true }],
    ['install', true, { manual: false, askFirst: false, beta: true }],
    ['install', false, { manual: false, askFirst: true, beta: true }],
    ['beta', false, { manual: false, askFirst: true, beta: false }],
  ] as const)('%s ticked %s → %j, the other values and the last check kept', (which, ticked, want) => {
    const stored = { ...settings, askFirst: true, beta: true };
    expect(withOption(stored, which, ticked)).toEqual({ ...want, lastCheck: stored.lastCheck });
  });
});

describe('a build that does not update itself', () => {
  it('says where a packaged build gets new versions, and that any other is a development build', () => {
    expect(staticPanel({ packaged: true })).toEqual({ text: 'upd.packagedText', line: 'upd.packaged' });
    expect(staticPanel({ packaged: false })).toEqual({ text: 'upd.text', line: 'upd.devBuild' });
  });
});
