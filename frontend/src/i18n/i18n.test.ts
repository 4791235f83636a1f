import { describe, expect, it } from 'vitest';
import type { Lang } from '../bridge/types';
import { dict } from './dict';
import { escapeHtml, lookup, pluralForm, translate, translateRich, type Dict } from './i18n';

describe('number forms', () => {
  it.each([
    ['ru', 1, '1 файл'],
    ['ru', 2, '2 файла'],
    ['ru', 5, '5 файлов'],
    ['ru', 11, '11 файлов'],
    ['ru', 21, '21 файл'],
    ['ru', 22, '22 файла'],
    ['ru', 0, '0 файлов'],
    ['ru', 21000, '21\u00a0000 файлов'],
    ['en', 1, '1 file'],
    ['en', 2, '2 files'],
    ['en', 5, '5 files'],
    ['en', 21, '21 files'],
    ['en', 0, '0 files'],
    ['en', 21000, '21,000 files'],
  ] as [Lang, number, string][])('%s: %d → %s', (lang, n, want) => {
    expect(translate('project.files', { n }, lang)).toBe(want);
  });

  it('falls back to the last form when the language has more categories than the text', () => {
    // Russian "other" (fractions) comes after one|few|many
    expect(pluralForm('a|b|c', 1.5, 'ru')).toBe('c');
    expect(pluralForm('one|other', 1, 'en')).toBe('one');
  });

  it('leaves a text with forms alone when no number is given', () => {
    expect(translate('project.files', undefined, 'en')).toBe('{n} file|{n} files');
  });
});

describe('lookup and placeholders', () => {
  const d: Dict = {
    both: { ru: 'Привет, {name}', en: 'Hello, {name}' },
    ruOnly: { ru: 'Только {what}' },
    enOnly: { en: 'English only' },
  };

  it.each([
    ['both', 'en', { name: 'Ann' }, 'Hello, Ann'],
    ['both', 'ru', { name: 'Аня' }, 'Привет, Аня'],
    ['ruOnly', 'en', { what: 'x' }, 'Только x'],
    ['enOnly', 'ru', undefined, 'enOnly'],
    ['missing.key', 'en', undefined, 'missing.key'],
    ['both', 'en', undefined, 'Hello, {name}'],
    ['both', 'en', { other: 'x' }, 'Hello, {name}'],
    ['both', 'en', { name: null }, 'Hello, {name}'],
    ['both', 'en', { name: '{name}' }, 'Hello, {name}'],
    ['both', 'en', { name: '$& $1' }, 'Hello, $& $1'],
  ] as [string, Lang, Record<string, string | null> | undefined, string][])(
    '%s in %s with %j → %s',
    (key, lang, values, want) => {
      expect(translate(key, values, lang, d)).toBe(want);
    },
  );

  it('reports the language a text was found in', () => {
    expect(lookup('ruOnly', 'en', d)).toEqual({ text: 'Только {what}', lang: 'ru' });
    expect(lookup('nope', 'en', d)).toEqual({ text: 'nope', lang: null });
  });
});

describe('rich texts', () => {
  const d: Dict = {
    newHost: {
      en: 'You are connecting to {name} ({host}) for the first time.',
      ru: 'Вы подключаетесь к {name} ({host}) впервые.',
      rich: { en: { b: ['{name}'] }, ru: { b: ['{name}'] } },
    },
    pw: {
      en: 'Enter the password of user {user}: the app logs in once and adds its key to ~/.ssh/authorized_keys.',
      rich: { en: { b: ['{user}', 'once'], code: ['{user}', '~/.ssh/authorized_keys'] } },
    },
    step: {
      en: 'Send /newbot and choose a name for the bot and a username ending with bot.',
      rich: { en: { code: ['/newbot', ['bot', 3]] } },
    },
    ruMarks: { ru: 'Папка {root} <не найдена>', rich: { ru: { code: ['{root}'] } } },
  };

  it.each([
    [
      'markup characters in a value are shown literally',
      'newHost',
      'en',
      { name: '<img src=x onerror=alert(1)>', host: 'a&b' },
      'You are connecting to <b>&lt;img src=x onerror=alert(1)&gt;</b> (a&amp;b) for the first time.',
    ],
    [
      'quotes in values are escaped',
      'newHost',
      'ru',
      { name: `"x" 'y'`, host: 'h' },
      'Вы подключаетесь к <b>&quot;x&quot; &#39;y&#39;</b> (h) впервые.',
    ],
    [
      'a part that is bold and monospace nests, others stand alone',
      'pw',
      'en',
      { user: 'root' },
      'Enter the password of user <b><code>root</code></b>: the app logs in <b>once</b> and adds its key to <code>~/.ssh/authorized_keys</code>.',
    ],
    [
      'a part can name a later occurrence',
      'step',
      'en',
      undefined,
      'Send <code>/newbot</code> and choose a name for the bot and a username ending with <code>bot</code>.',
    ],
    [
      'fallback text keeps the marks of its own language and escapes literal text',
      'ruMarks',
      'en',
      { root: '/var/www' },
      'Папка <code>/var/www</code> &lt;не найдена&gt;',
    ],
    ['a missing value stays as its placeholder', 'newHost', 'en', { host: 'h' }, 'You are connecting to <b>{name}</b> (h) for the first time.'],
    ['a missing key is escaped like any text', '<key>', 'en', undefined, '&lt;key&gt;'],
  ] as [string, string, Lang, Record<string, string> | undefined, string][])('%s', (_, key, lang, values, want) => {
    expect(translateRich(key, values, lang, d)).toBe(want);
  });

  it('escapes the five special characters', () => {
    expect(escapeHtml(`<a href="x">'&'</a>`)).toBe('&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
  });
});

describe('dictionary', () => {
  it('has every text in both languages', () => {
    for (const [key, entry] of Object.entries(dict)) {
      expect(entry.ru, `${key} ru`).toBeTruthy();
      expect(entry.en, `${key} en`).toBeTruthy();
    }
  });

  it('holds every key the code asks for', () => {
    const sources = import.meta.glob<string>(['../**/*.{ts,tsx}', '!../**/*.test.ts'], {
      query: '?raw',
      import: 'default',
      eager: true,
    });
    const missing = new Set<string>();
    for (const [file, text] of Object.entries(sources)) {
      for (const m of text.matchAll(/\b(?:t|rich)\('([\w.]+)'/g)) {
        if (!(m[1] in dict)) missing.add(`${m[1]} (${file})`);
      }
    }
    expect(Object.keys(sources).length).toBeGreaterThan(10);
    expect([...missing]).toEqual([]);
  });
});
