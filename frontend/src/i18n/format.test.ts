import { describe, expect, it } from 'vitest';
import type { Lang } from '../bridge/types';
import { dateTime, errText, initials, parseTime, relTime, size } from './format';

describe('size', () => {
  it.each([
    [0, 'en', '0 B'],
    [512, 'en', '512 B'],
    [1023, 'en', '1023 B'],
    [1023, 'ru', '1023 Б'],
    [1024, 'en', '1 KB'],
    [1536, 'en', '1.5 KB'],
    [1536, 'ru', '1,5 КБ'],
    [1048576, 'en', '1 MB'],
    [1048575, 'en', '1 MB'],
    [1572864, 'ru', '1,5 МБ'],
    [1024 * 1024 * 1024 * 3.25, 'en', '3.3 GB'],
    [1024 ** 4 * 2, 'en', '2 TB'],
    [1024 ** 4 * 2048, 'en', '2048 TB'],
    [1024 ** 4 * 2048, 'ru', '2048 ТБ'],
  ] as [number, Lang, string][])('%d bytes in %s → %s', (bytes, lang, want) => {
    expect(size(bytes, lang)).toBe(want);
  });
});

describe('relative time', () => {
  const now = Date.parse('2025-05-10T12:00:00Z');
  const at = (ms: number) => new Date(now + ms).toISOString();
  const sec = 1000;
  const min = 60 * sec;
  const hour = 60 * min;
  const day = 24 * hour;

  it.each([
    ['just now', at(-10 * sec), 'en', 'now'],
    ['44 s in the future', at(44 * sec), 'en', 'now'],
    ['minutes ago', at(-5 * min), 'en', '5 minutes ago'],
    ['minutes ago, Russian', at(-5 * min), 'ru', '5 минут назад'],
    ['46 s is a minute', at(-46 * sec), 'en', '1 minute ago'],
    ['in minutes', at(20 * min), 'en', 'in 20 minutes'],
    ['hours ago', at(-3 * hour), 'en', '3 hours ago'],
    ['in hours, Russian', at(3 * hour), 'ru', 'через 3 часа'],
    ['days ago', at(-3 * day), 'en', '3 days ago'],
    ['days ago, Russian', at(-3 * day), 'ru', '3 дня назад'],
    ['in days', at(10 * day), 'en', 'in 10 days'],
    ['a day ago', at(-26 * hour), 'en', 'yesterday'],
    ['with a zone offset', '2025-05-10T14:58:00+03:00', 'en', '2 minutes ago'],
  ] as [string, string, Lang, string][])('%s', (_, time, lang, want) => {
    expect(relTime(time, now, lang)).toBe(want);
  });

  it.each([
    ['zero time', '0001-01-01T00:00:00Z'],
    ['zero time with offset', '0001-01-01T00:00:00+03:00'],
    ['empty', ''],
    ['null', null],
    ['undefined', undefined],
    ['garbage', 'yesterday-ish'],
  ])('%s gives nothing', (_, time) => {
    expect(relTime(time, now, 'en')).toBe('');
    expect(dateTime(time, 'en')).toBe('');
    expect(parseTime(time)).toBeNull();
  });
});

describe('date and time', () => {
  it('shows the medium date and short time of the language', () => {
    const local = new Date(2025, 4, 1, 13, 5).toISOString();
    expect(dateTime(local, 'ru')).toMatch(/^1 мая 2025 г\.,? 13:05$/);
    expect(dateTime(local, 'en')).toMatch(/^May 1, 2025,? 1:05\sPM$/);
  });
});

describe('initials', () => {
  it.each([
    ['Production server', 'PS'],
    ['atlas', 'AT'],
    ['shop.example.com', 'SE'],
    ['  прод  · магазин ', 'ПМ'],
    ['x', 'X'],
    ['42 house', '4H'],
    ['ёжик', 'ЁЖ'],
    ['—', '?'],
    ['', '?'],
    [null, '?'],
    ['😀 smile', 'SM'],
  ] as [string | null, string][])('%j → %s', (name, want) => {
    expect(initials(name)).toBe(want);
  });
});

describe('error text', () => {
  it.each([
    [new Error('the port must be between 1 and 65535'), 'The port must be between 1 and 65535'],
    [new Error('порт должен быть от 1 до 65535'), 'Порт должен быть от 1 до 65535'],
    [new Error('Already upper'), 'Already upper'],
    [new Error(''), ''],
    ['plain text', 'Plain text'],
    [undefined, ''],
  ] as [unknown, string][])('%s → %j', (err, want) => {
    expect(errText(err)).toBe(want);
  });
});
