import { describe, expect, it } from 'vitest';
import { plainText, searchTopics } from './search';
import { topics, type Topic } from './topics';

const sample: Topic[] = [
  {
    id: 'a',
    icon: 'info',
    title: { en: 'Schedule', ru: 'Расписание' },
    body: { en: '<p>Runs <b>every</b>\n   day.</p><ul><li>one</li><li>two</li></ul>', ru: '<p>Каждый <code>день</code></p>' },
  },
  {
    id: 'b',
    icon: 'lock',
    title: { en: 'Security', ru: 'Безопасность' },
    body: { en: '<p>Keys &amp; passwords &lt;never&gt; stored.</p>', ru: '<p>Ключи</p>' },
  },
];

describe('help search', () => {
  it('reads the text without markup, white space made one blank, lower case', () => {
    expect(plainText(sample[0].body.en)).toBe('runs every day. one two');
    expect(plainText(sample[1].body.en)).toBe('keys & passwords <never> stored.');
  });

  it.each([
    ['', 'en', ['a', 'b']],
    ['   ', 'en', ['a', 'b']],
    ['SCHEDULE', 'en', ['a']],
    ['every day', 'en', ['a']],
    ['every   DAY', 'en', ['a']],
    ['one two', 'en', ['a']],
    ['keys & pass', 'en', ['b']],
    ['<never>', 'en', ['b']],
    ['b>', 'en', []],
    ['каждый день', 'ru', ['a']],
    ['безопас', 'ru', ['b']],
    ['nothing like it', 'en', []],
  ] as [string, 'ru' | 'en', string[]][])('%j in %s → %j', (q, lang, ids) => {
    expect(searchTopics(sample, q, lang).map((t) => t.id)).toEqual(ids);
  });
});

describe('help topics', () => {
  it('come in their order, each written in both languages', () => {
    expect(topics.map((t) => t.id)).toEqual([
      'intro',
      'start',
      'servers',
      'access',
      'projects',
      'schedule',
      'snapshots',
      'archive',
      'copies',
      'telegram',
      'background',
      'updates',
      'disaster',
      'files',
      'security',
      'faq',
    ]);
    for (const t of topics) {
      for (const lang of ['ru', 'en'] as const) {
        expect(t.title[lang], `${t.id} ${lang}`).toBeTruthy();
        expect(plainText(t.body[lang]).length, `${t.id} ${lang}`).toBeGreaterThan(200);
      }
    }
  });

  it('hold well-formed markup: every tag closed, no stray ampersands or angle brackets', () => {
    for (const t of topics) {
      for (const lang of ['ru', 'en'] as const) {
        const html = t.body[lang];
        const stack: string[] = [];
        for (const m of html.matchAll(/<(\/?)([a-z0-9]+)[^>]*?(\/?)>/g)) {
          if (m[3] || m[2] === 'br') continue;
          if (m[1]) expect(stack.pop(), `${t.id} ${lang}: </${m[2]}>`).toBe(m[2]);
          else stack.push(m[2]);
        }
        expect(stack, `${t.id} ${lang}`).toEqual([]);
        const text = html.replace(/<\/?[a-z0-9]+[^>]*>/g, '');
        expect(text, `${t.id} ${lang}`).not.toMatch(/[<>]|&(?!(amp|lt|gt|quot|#39);)/);
      }
    }
  });
});
