// Shared formatting of times, sizes, names and errors.

import type { Lang } from '../bridge/types';
import { getLang, translate } from './i18n';

/** Missing, zero ("0001-…") and unreadable times all mean never. */
export function parseTime(time: string | null | undefined): number | null {
  if (!time || time.startsWith('0001')) return null;
  const ms = Date.parse(time);
  return Number.isNaN(ms) ? null : ms;
}

const relCache = new Map<Lang, Intl.RelativeTimeFormat>();
const dateCache = new Map<Lang, Intl.DateTimeFormat>();
const sizeCache = new Map<Lang, Intl.NumberFormat>();
const dayCache = new Map<Lang, Intl.DateTimeFormat>();

// Making a formatter costs milliseconds; a list of hundreds of cards would spend seconds on them.
function sizeFormat(lang: Lang): Intl.NumberFormat {
  let f = sizeCache.get(lang);
  if (!f) sizeCache.set(lang, (f = new Intl.NumberFormat(lang, { maximumFractionDigits: 1, useGrouping: false })));
  return f;
}

/** "Mon, 6 Jan": the weekday, day and month in the language's short form. */
export function dayFormat(lang: Lang): Intl.DateTimeFormat {
  let f = dayCache.get(lang);
  if (!f) dayCache.set(lang, (f = new Intl.DateTimeFormat(lang, { weekday: 'short', day: 'numeric', month: 'short' })));
  return f;
}

function relFormat(lang: Lang): Intl.RelativeTimeFormat {
  let f = relCache.get(lang);
  if (!f) relCache.set(lang, (f = new Intl.RelativeTimeFormat(lang, { numeric: 'auto' })));
  return f;
}

function dateFormat(lang: Lang): Intl.DateTimeFormat {
  let f = dateCache.get(lang);
  if (!f) dateCache.set(lang, (f = new Intl.DateTimeFormat(lang, { dateStyle: 'medium', timeStyle: 'short' })));
  return f;
}

const SECOND = 1000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

/** "now", "5 minutes ago", "in 3 hours", "yesterday" … in the language's wording; "" for never. */
export function relTime(time: string | null | undefined, now = Date.now(), lang: Lang = getLang()): string {
  const at = parseTime(time);
  if (at === null) return '';
  const rtf = relFormat(lang);
  const diff = at - now;
  const d = Math.abs(diff);
  const sign = diff < 0 ? -1 : 1;
  if (d < 45 * SECOND) return rtf.format(0, 'second');
  if (d < HOUR) return rtf.format(sign * Math.max(1, Math.round(d / MINUTE)), 'minute');
  if (d < DAY) return rtf.format(sign * Math.max(1, Math.round(d / HOUR)), 'hour');
  return rtf.format(sign * Math.round(d / DAY), 'day');
}

/** "1023 B", "1.5 KB" / "1,5 КБ": units from unit.bytes, at most one decimal above bytes. */
export function size(bytes: number, lang: Lang = getLang()): string {
  const units = translate('unit.bytes', undefined, lang).split(',');
  let value = Number.isFinite(bytes) ? bytes : 0;
  let unit = 0;
  while (Math.abs(value) >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  // 1023.96 KB would round to "1024 KB": show it as the next unit instead.
  if (unit > 0 && unit < units.length - 1 && Math.round(Math.abs(value) * 10) / 10 >= 1024) {
    value /= 1024;
    unit++;
  }
  if (unit === 0) return `${Math.round(value)} ${units[0]}`;
  const num = sizeFormat(lang).format(value);
  return `${num} ${units[unit]}`;
}

/** The language's medium date and short time; "" for never. */
export function dateTime(time: string | null | undefined, lang: Lang = getLang()): string {
  const at = parseTime(time);
  if (at === null) return '';
  return dateFormat(lang).format(at);
}

/** Two letters for an avatar: first letters of the first two words, or the first two of a single word. */
export function initials(name: string | null | undefined): string {
  const words = (name ?? '').match(/[\p{L}\p{N}]+/gu);
  if (!words) return '?';
  const first = [...words[0]];
  const second = words.length > 1 ? [...words[1]][0] : first[1];
  return (first[0] + (second ?? '')).toUpperCase();
}

/** A failure's message as shown to the user: its first letter upper case. */
export function errText(err: unknown): string {
  const msg = err instanceof Error ? err.message : typeof err === 'string' ? err : String(err ?? '');
  const [first = '', ...rest] = [...msg];
  return first.toUpperCase() + rest.join('');
}
