import { describe, expect, it } from 'vitest';
import {
  aboutLine,
  backgroundView,
  canSetPassword,
  checkRetention,
  HIDDEN_PASSWORD,
  parseCount,
  passwordLength,
  passwordsDiffer,
  passwordState,
  retentionForm,
} from './rules';

describe('password button', () => {
  // the backend counts code points after trimming ASCII white space
  it.each([
    ['12 Latin letters', 'abcdefghijkl', true],
    ['12 Cyrillic letters (24 bytes)', 'абвгдеёжзийк', true],
    ['11 characters', 'abcdefghijk', false],
    ['11 characters with blanks around', '  abcdefghijk \t\n', false],
    ['6 emoji (12 UTF-16 units)', '😀😁😂🤣😃😄', false],
    ['12 emoji', '😀😁😂🤣😃😄😅😆😉😊😋😎', true],
    ['inner blanks count', 'abc def ghij', true],
    ['a no-break space is not trimmed', '\u00a0abcdefghij\u00a0', true],
  ])('%s', (_, pw, ok) => {
    expect(canSetPassword(pw, 'x')).toBe(ok);
  });

  it('needs a repetition, and tells a differing one', () => {
    expect(passwordLength('  😀😁  ')).toBe(2);
    expect(canSetPassword('abcdefghijkl', '')).toBe(false);
    expect(passwordsDiffer('abcdefghijkl', '')).toBe(false);
    expect(passwordsDiffer('abcdefghijkl', 'abcdefghijk')).toBe(true);
    expect(passwordsDiffer('abcdefghijkl', 'abcdefghijkl')).toBe(false);
  });

  it('hides a password as eight groups of four bullets', () => {
    expect(HIDDEN_PASSWORD).toBe(Array(8).fill('••••').join(' '));
  });

  it.each([
    [{ exists: false, hasPassword: false }, 'auto'],
    [{ exists: false, hasPassword: true }, 'stored'],
    [{ exists: true, hasPassword: true }, 'stored'],
    [{ exists: true, hasPassword: false }, 'missing'],
  ] as const)('panel state of %o is %s', (info, state) => {
    expect(passwordState(info)).toBe(state);
  });
});

describe('retention validity', () => {
  const stored = { last: 3, daily: 7, weekly: 4, monthly: 12 };

  it.each([
    ['0', 0],
    ['999', 999],
    [' 5 ', 5],
    ['007', 7],
    ['', null],
    ['   ', null],
    ['1.5', null],
    ['1,5', null],
    ['-1', null],
    ['+1', null],
    ['1e2', null],
    ['abc', null],
    ['1000', null],
    ['0x10', null],
  ])('%j reads as %s', (typed, n) => {
    expect(parseCount(typed)).toBe(n);
  });

  it('saves only valid, changed rules; a slip never reads as 0', () => {
    const same = checkRetention(retentionForm(stored), stored);
    expect(same).toEqual({ invalid: [], value: stored, changed: false, canSave: false });

    const zero = checkRetention({ ...retentionForm(stored), weekly: '0' }, stored);
    expect(zero.canSave).toBe(true);
    expect(zero.value).toEqual({ ...stored, weekly: 0 });

    for (const slip of ['', '1.5', '1000', 'x']) {
      const c = checkRetention({ ...retentionForm(stored), daily: slip }, stored);
      expect(c.invalid).toEqual(['daily']);
      expect(c.value).toBeNull();
      expect(c.canSave).toBe(false);
    }

    // typing the stored value back disables Save again
    expect(checkRetention({ ...retentionForm(stored), last: '03' }, stored).canSave).toBe(false);
  });
});

it('the version line names the program, the system and restic, and no address', () => {
  expect(aboutLine({ version: '1.4.0', os: 'Linux' }, { resticVersion: '0.19.1' })).toBe(
    'Quorvel 1.4.0 · Linux · restic 0.19.1',
  );
  expect(aboutLine({ version: '1.4.0', os: 'Linux' }, { resticVersion: '' })).toBe('Quorvel 1.4.0 · Linux');
});

describe('background panel', () => {
  it.each([
    ['a desktop with a notification area', 'tray', false, true],
    ['a desktop without one', 'noTray', true, true],
    ['a browser (no window)', '', false, false],
  ] as const)('%s', (_, desktop, noTray, notifySwitch) => {
    expect(backgroundView({ desktop })).toEqual({ noTray, notifySwitch });
  });
});
