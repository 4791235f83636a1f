import type { Lang } from '../bridge/types';
import { dict, type Entry, type RichPart, type RichParts } from './dict';

export type Values = Record<string, string | number | null | undefined>;
export type Dict = Record<string, Entry>;

/** The interface languages, with the names they are offered under. */
export const LANGS: ReadonlyArray<{ code: Lang; name: string }> = [
  { code: 'ru', name: 'Русский' },
  { code: 'en', name: 'English' },
];

/** The language a missing text falls back to, and the served page's language. */
export const FALLBACK: Lang = 'ru';

export function isLang(code: unknown): code is Lang {
  return code === 'ru' || code === 'en';
}

let current: Lang = FALLBACK;
const listeners = new Set<(lang: Lang) => void>();

export function getLang(): Lang {
  return current;
}

/** Switches every text at once; the document's language follows. */
export function setLang(lang: Lang): void {
  if (typeof document !== 'undefined') document.documentElement.lang = lang;
  if (lang === current) return;
  current = lang;
  for (const fn of [...listeners]) fn(lang);
}

export function onLangChange(fn: (lang: Lang) => void): () => void {
  listeners.add(fn);
  return () => {
    listeners.delete(fn);
  };
}

/** The text of a key and the language it was found in: the wanted one, then Russian. */
export function lookup(key: string, lang: Lang, d: Dict = dict): { text: string; lang: Lang | null } {
  const entry = d[key];
  const own = entry?.[lang];
  if (own !== undefined) return { text: own, lang };
  const fallback = entry?.[FALLBACK];
  if (fallback !== undefined) return { text: fallback, lang: FALLBACK };
  return { text: key, lang: null };
}

const CATEGORY_ORDER: Intl.LDMLPluralRule[] = ['zero', 'one', 'two', 'few', 'many', 'other'];
const pluralCache = new Map<string, { rules: Intl.PluralRules; order: Intl.LDMLPluralRule[] }>();
const numberCache = new Map<string, Intl.NumberFormat>();

/** Picks the number form out of "a|b|c" by the language's plural rule. */
export function pluralForm(text: string, n: number, lang: Lang): string {
  const forms = text.split('|');
  if (forms.length < 2) return text;
  let p = pluralCache.get(lang);
  if (!p) {
    const rules = new Intl.PluralRules(lang);
    const cats = rules.resolvedOptions().pluralCategories;
    p = { rules, order: CATEGORY_ORDER.filter((c) => cats.includes(c)) };
    pluralCache.set(lang, p);
  }
  const i = p.order.indexOf(p.rules.select(n));
  return forms[Math.min(Math.max(i, 0), forms.length - 1)];
}

export function formatNumber(n: number, lang: Lang): string {
  let f = numberCache.get(lang);
  if (!f) numberCache.set(lang, (f = new Intl.NumberFormat(lang)));
  return f.format(n);
}

const HTML_ESCAPES: Record<string, string> = {
  '&': '&amp;',
  '<': '&lt;',
  '>': '&gt;',
  '"': '&quot;',
  "'": '&#39;',
};

export function escapeHtml(s: string): string {
  return s.replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

const PLACEHOLDER = /\{(\w+)\}/g;

function valueText(v: string | number, lang: Lang): string {
  return typeof v === 'number' ? formatNumber(v, lang) : v;
}

/** Fills {name} placeholders; one without a value stays as it is. */
export function fill(text: string, values: Values | undefined, lang: Lang, escape = false): string {
  const esc = escape ? escapeHtml : (s: string) => s;
  let out = '';
  let last = 0;
  for (const m of text.matchAll(PLACEHOLDER)) {
    const v = values?.[m[1]];
    out += esc(text.slice(last, m.index));
    out += esc(v === undefined || v === null ? m[0] : valueText(v, lang));
    last = m.index + m[0].length;
  }
  return out + esc(text.slice(last));
}

/** Chooses the number form when the text has forms and a number n is given. */
function choose(text: string, values: Values | undefined, lang: Lang): string {
  const n = values?.n;
  return typeof n === 'number' && text.includes('|') ? pluralForm(text, n, lang) : text;
}

/** A text in the given language with its values filled in. */
export function translate(key: string, values: Values | undefined, lang: Lang, d: Dict = dict): string {
  const found = lookup(key, lang, d);
  return fill(choose(found.text, values, found.lang ?? lang), values, found.lang ?? lang);
}

/** A text in the current language. */
export function t(key: string, values?: Values): string {
  return translate(key, values, current);
}

interface Mark {
  start: number;
  end: number;
  tag: 'b' | 'code';
}

function findPart(text: string, part: RichPart): number {
  const [needle, occurrence] = typeof part === 'string' ? [part, 1] : part;
  let at = -1;
  for (let i = 0; i < occurrence; i++) {
    at = text.indexOf(needle, at + 1);
    if (at < 0) return -1;
  }
  return at;
}

function marksOf(text: string, parts: RichParts | undefined): Mark[] {
  const marks: Mark[] = [];
  for (const tag of ['b', 'code'] as const) {
    for (const part of parts?.[tag] ?? []) {
      const start = findPart(text, part);
      if (start < 0) continue;
      const m = { start, end: start + (typeof part === 'string' ? part : part[0]).length, tag };
      // Parts nest or stand apart; one that would cross another is left plain.
      const crosses = marks.some(
        (o) => m.start < o.end && o.start < m.end && !(o.start <= m.start && m.end <= o.end) && !(m.start <= o.start && o.end <= m.end),
      );
      if (!crosses) marks.push(m);
    }
  }
  // Outer marks open first; for equal ranges bold wraps monospace.
  return marks.sort((a, b) => a.start - b.start || b.end - a.end || (a.tag === 'b' ? -1 : 1));
}

/**
 * A rich text as markup: its bold and monospace parts wrapped in <b> and
 * <code>, every other character and every value escaped.
 */
export function translateRich(key: string, values: Values | undefined, lang: Lang, d: Dict = dict): string {
  const found = lookup(key, lang, d);
  const used = found.lang ?? lang;
  const text = choose(found.text, values, used);
  const marks = found.lang ? marksOf(text, d[key]?.rich?.[found.lang]) : [];
  const bounds = [...new Set([...marks.flatMap((m) => [m.start, m.end]), text.length])].sort((a, b) => a - b);
  const stack: Mark[] = [];
  let out = '';
  let pos = 0;
  let next = 0;
  for (const b of bounds) {
    out += fill(text.slice(pos, b), values, used, true);
    pos = b;
    while (stack.length && stack[stack.length - 1].end === b) out += `</${stack.pop()!.tag}>`;
    while (next < marks.length && marks[next].start === b) {
      out += `<${marks[next].tag}>`;
      stack.push(marks[next++]);
    }
  }
  return out;
}

/** A rich text of the current language as markup. */
export function rich(key: string, values?: Values): string {
  return translateRich(key, values, current);
}
