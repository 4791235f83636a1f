// The Projects page's rules, apart from the page: search and order, the form
// and what counts as a change, weekdays, the next-run text and the progress.

import type { DBMode, Phase, Project, RunProgress, ScheduleMode, Server, Site } from '../../bridge/types';
import { dayFormat, parseTime, size } from '../../i18n/format';
import { getLang, translate } from '../../i18n/i18n';
import type { Lang } from '../../bridge/types';
import { norm } from '../servers/rules';

/** A project stays in the search when its name, site folder or server name holds the text. */
export function matchProject(p: Project, serverName: string, query: string): boolean {
  const q = norm(query);
  return !q || [p.name, p.root, serverName].some((f) => (f ?? '').toLowerCase().includes(q));
}

let collator: Intl.Collator | undefined;

/** By name, in the web view's collation. */
export function byName(list: Project[]): Project[] {
  collator ??= new Intl.Collator();
  const c = collator;
  return [...list].sort((a, b) => c.compare(a.name, b.name));
}

export interface ProjectForm {
  name: string;
  serverId: string;
  color: string;
  root: string;
  dbMode: DBMode;
  envPath: string;
  dbName: string;
  excludes: string;
  mode: ScheduleMode;
  time: string;
  weekdays: number[];
  hours: string;
}

export const HOURS = [1, 2, 3, 4, 6, 8, 12, 24];

export function newProject(servers: Server[], color: string): Project {
  return {
    id: '',
    name: '',
    serverId: servers[0]?.id ?? '',
    color,
    root: '',
    excludes: null,
    db: { mode: 'none', envPath: '.env', name: '' },
    folder: '',
    schedule: { mode: 'daily', time: '03:00', weekdays: null, hours: 6 },
    lastRun: null,
    lastSuccess: '0001-01-01T00:00:00Z',
    created: '0001-01-01T00:00:00Z',
  };
}

export function projectFormOf(p: Project): ProjectForm {
  const sc = p.schedule;
  const mode: ScheduleMode = sc?.mode === 'daily' || sc?.mode === 'interval' ? sc.mode : 'off';
  return {
    name: p.name ?? '',
    serverId: p.serverId ?? '',
    color: p.color ?? '',
    root: p.root ?? '',
    dbMode: p.db?.mode === 'env' || p.db?.mode === 'mycnf' ? p.db.mode : 'none',
    envPath: p.db?.envPath || '.env',
    dbName: p.db?.name ?? '',
    excludes: (p.excludes ?? []).join('\n'),
    mode,
    time: sc?.time || '03:00',
    weekdays: [...(sc?.weekdays ?? [])].sort((a, b) => a - b),
    hours: String(sc?.hours || 6),
  };
}

/** Whether the form differs from its baseline in anything that would be saved. */
export function projectChanged(f: ProjectForm, b: ProjectForm): boolean {
  const same =
    f.name === b.name &&
    f.serverId === b.serverId &&
    f.color === b.color &&
    f.root === b.root &&
    f.dbMode === b.dbMode &&
    f.envPath === b.envPath &&
    f.dbName === b.dbName &&
    f.excludes.trim() === b.excludes.trim() &&
    f.mode === b.mode &&
    (f.mode !== 'daily' || (f.time === b.time && f.weekdays.join() === b.weekdays.join())) &&
    (f.mode !== 'interval' || f.hours === b.hours);
  return !same;
}

/** Toggles a day (1 = Monday … 7 = Sunday); the days stay in ascending order. */
export function toggleWeekday(days: number[], day: number): number[] {
  const set = new Set(days);
  if (set.has(day)) set.delete(day);
  else set.add(day);
  return [...set].sort((a, b) => a - b);
}

/** The record to save: the stored one with the form laid over it. */
export function projectToSave(f: ProjectForm, base: Project): Project {
  const hours = Number.parseInt(f.hours, 10);
  return {
    ...base,
    name: f.name,
    serverId: f.serverId,
    color: f.color,
    root: f.root,
    excludes: f.excludes.split(/\r?\n/),
    db: { mode: f.dbMode, envPath: f.envPath, name: f.dbName },
    schedule: { mode: f.mode, time: f.time, weekdays: [...f.weekdays], hours: Number.isNaN(hours) ? 0 : hours },
  };
}

/** The last element of a path: "shop" for /var/www/shop. */
export function lastPart(path: string): string {
  const parts = path.split('/').filter(Boolean);
  return parts[parts.length - 1] ?? '';
}

/** Choosing a discovered site: its folder, a name when none is typed, and its .env database. */
export function withSite(f: ProjectForm, site: Site): ProjectForm {
  const out = { ...f, root: site.path };
  if (!f.name.trim()) out.name = lastPart(site.path);
  if (site.envPath && site.dbName) Object.assign(out, { dbMode: 'env', envPath: site.envPath, dbName: '' });
  return out;
}

/** "120 MB · database shop · WordPress" */
export function siteDetails(site: Site, lang: Lang = getLang()): string {
  const parts = [size((site.sizeKb || 0) * 1024, lang)];
  if (site.dbName) parts.push(translate('projectForm.siteDb', { db: site.dbName }, lang));
  if (site.wordpress) parts.push('WordPress');
  return parts.join(' · ');
}

const two = (n: number) => String(n).padStart(2, '0');

/** HH:MM on the 24-hour clock, local time. */
export function hhmm(d: Date): string {
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

const sameDay = (a: Date, b: Date) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

/** The card's schedule line: when the next run is, or that the schedule is off. */
export function nextRunLine(time: string | undefined, now: number, lang: Lang = getLang()): { text: string; off: boolean } {
  const at = parseTime(time);
  if (at === null) return { text: translate('schedule.disabled', undefined, lang), off: true };
  return { text: translate('schedule.next', { when: nextRunWhen(at, now, lang) }, lang), off: false };
}

export function nextRunWhen(at: number, now: number, lang: Lang): string {
  if (at - now < 60_000) return translate('schedule.overdue', undefined, lang);
  const d = new Date(at);
  const today = new Date(now);
  const tomorrow = new Date(today.getFullYear(), today.getMonth(), today.getDate() + 1);
  if (sameDay(d, today)) return translate('schedule.today', { time: hhmm(d) }, lang);
  if (sameDay(d, tomorrow)) return translate('schedule.tomorrow', { time: hhmm(d) }, lang);
  const date = dayFormat(lang).format(d);
  return `${date} ${hhmm(d)}`;
}

/** Short weekday names from Monday (1) to Sunday (7). */
export function weekdayNames(lang: Lang): string[] {
  const f = new Intl.DateTimeFormat(lang, { weekday: 'short' });
  // 2024-01-01 was a Monday
  return [1, 2, 3, 4, 5, 6, 7].map((d) => f.format(new Date(2024, 0, d)));
}

export interface ProgressView {
  label: string;
  /** "1.5 MB of 3 MB · 50%", "", or the done size alone */
  amount: string;
  /** 0…1, or null for an indeterminate bar */
  fraction: number | null;
}

export function progressView(p: RunProgress | undefined, lang: Lang = getLang()): ProgressView {
  const phase: Phase = p?.phase ?? 'connect';
  const done = Math.max(0, p?.done ?? 0);
  const total = Math.max(0, p?.total ?? 0);
  const fraction = total > 0 ? Math.min(1, done / total) : null;
  const parts: string[] = [];
  if (done > 0) parts.push(total > 0 ? translate('log.ofTotal', { done: size(done, lang), total: size(total, lang) }, lang) : size(done, lang));
  if (fraction !== null) parts.push(`${Math.floor(fraction * 100)}%`);
  return { label: translate(`phase.${phase}`, undefined, lang), amount: parts.join(' · '), fraction };
}
