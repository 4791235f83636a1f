import { describe, expect, it } from 'vitest';
import type { Lang, Project, RunProgress, Site } from '../../bridge/types';
import {
  matchProject,
  newProject,
  nextRunLine,
  progressView,
  projectChanged,
  projectFormOf,
  projectToSave,
  toggleWeekday,
  weekdayNames,
  withSite,
} from './rules';

const project = (over: Partial<Project> = {}): Project => ({
  ...newProject([], '#4f8cff'),
  id: 'p1',
  name: 'Shop',
  serverId: 's1',
  root: '/var/www/shop',
  ...over,
});

describe('next run', () => {
  // local wall-clock times, whatever the machine's zone
  const now = new Date(2025, 4, 14, 12, 0, 0).getTime(); // Wednesday
  const at = (d: number, h: number, m = 0, s = 0) => new Date(2025, 4, d, h, m, s).toISOString();
  it.each([
    ['no schedule', undefined, 'en', 'Schedule is off', true],
    ['never', '0001-01-01T00:00:00Z', 'en', 'Schedule is off', true],
    ['30 seconds away', at(14, 12, 0, 30), 'en', 'Next backup: soon (missed scheduled run)', false],
    ['in the past', at(14, 3), 'ru', 'Следующий бэкап: скоро (пропущенный по расписанию)', false],
    ['later today', at(14, 23, 5), 'en', 'Next backup: today at 23:05', false],
    ['tomorrow', at(15, 3), 'ru', 'Следующий бэкап: завтра в 03:00', false],
    ['next week', at(19, 3), 'en', 'Next backup: Mon, May 19 03:00', false],
    ['next week in Russian', at(19, 3), 'ru', 'Следующий бэкап: пн, 19 мая 03:00', false],
  ] as [string, string | undefined, Lang, string, boolean][])('%s', (_, time, lang, text, off) => {
    expect(nextRunLine(time, now, lang)).toEqual({ text, off });
  });

  it('across the end of a month, the next day still reads tomorrow', () => {
    const lateNight = new Date(2025, 4, 31, 23, 0).getTime();
    expect(nextRunLine(new Date(2025, 5, 1, 3, 0).toISOString(), lateNight, 'en').text).toBe('Next backup: tomorrow at 03:00');
  });
});

describe('progress', () => {
  const p = (phase: RunProgress['phase'], done: number, total: number): RunProgress => ({ projectId: 'p1', phase, done, total, runId: 1 });
  it.each([
    ['nothing yet', undefined, 'Connecting…', '', null],
    ['counting without a total', p('files', 1536, 0), 'Downloading files…', '1.5 KB', null],
    ['half way', p('files', 1024 * 1024, 2 * 1024 * 1024), 'Downloading files…', '1 MB of 2 MB · 50%', 0.5],
    ['a whole percentage, rounded down', p('archive', 999, 1000), 'Saving snapshot to the archive…', '999 B of 1000 B · 99%', 0.999],
    ['never past 100 %', p('files', 3000, 2000), 'Downloading files…', '2.9 KB of 2 KB · 100%', 1],
    ['a total but nothing done', p('db', 0, 4096), 'Dumping database…', '0%', 0],
  ] as [string, RunProgress | undefined, string, string, number | null][])('%s', (_, progress, label, amount, fraction) => {
    expect(progressView(progress, 'en')).toEqual({ label, amount, fraction });
  });
});

describe('project search', () => {
  const p = project({ name: 'Атлас', root: '~/www/shop.example.com' });
  it.each([
    ['', true],
    [' атл ', true],
    ['SHOP.example', true],
    ['production', true],
    ['var/www', false],
  ])('%j → %s', (q, want) => {
    expect(matchProject(p, 'Production', q)).toBe(want);
  });
});

describe('project changes', () => {
  const base = projectFormOf(project({ excludes: ['cache/'], schedule: { mode: 'daily', time: '03:00', weekdays: [7, 1], hours: 0 } }));
  it.each([
    ['nothing', {}, false],
    ['blank lines around the exclusions', { excludes: '\ncache/\n  ' }, false],
    ['another exclusion', { excludes: 'cache/\n*.log' }, true],
    ['the time', { time: '04:00' }, true],
    ['the days', { weekdays: [1] }, true],
    ['the hours while daily', { hours: '12' }, false],
    ['the mode', { mode: 'interval' as const }, true],
    ['the database', { dbMode: 'mycnf' as const, dbName: 'shop' }, true],
    ['the server', { serverId: 's2' }, true],
  ])('%s', (_, change, want) => {
    expect(projectChanged({ ...base, ...change }, base)).toBe(want);
  });

  it('reads the stored days in ascending order', () => {
    expect(base.weekdays).toEqual([1, 7]);
  });

  it('reads a project without a schedule as off at 03:00, 6 hours', () => {
    expect(projectFormOf(project({ schedule: null }))).toMatchObject({ mode: 'off', time: '03:00', weekdays: [], hours: '6' });
  });
});

describe('weekdays', () => {
  it('Sunday then Monday are held as 1 and 7, and a second click takes a day away', () => {
    let days: number[] = [];
    days = toggleWeekday(days, 7);
    days = toggleWeekday(days, 1);
    expect(days).toEqual([1, 7]);
    expect(toggleWeekday(days, 7)).toEqual([1]);
  });

  it.each([
    ['en', ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun']],
    ['ru', ['пн', 'вт', 'ср', 'чт', 'пт', 'сб', 'вс']],
  ] as [Lang, string[]][])('short names in %s start on Monday', (lang, want) => {
    expect(weekdayNames(lang)).toEqual(want);
  });
});

describe('choosing a discovered site', () => {
  const site = (over: Partial<Site>): Site => ({ path: '/var/www/shop', sizeKb: 10, envPath: '', dbName: '', dbUser: '', wordpress: false, ...over });
  const blank = projectFormOf(newProject([], '#4f8cff'));
  it.each([
    ['a blank name takes the last part of the path', blank, site({}), { root: '/var/www/shop', name: 'shop', dbMode: 'none' }],
    ['a typed name stays', { ...blank, name: 'Магазин' }, site({ path: '~/www/a.example.com/' }), { root: '~/www/a.example.com/', name: 'Магазин' }],
    [
      'a site with .env and a database switches to .env',
      { ...blank, dbMode: 'mycnf' as const, dbName: 'old' },
      site({ envPath: '.env', dbName: 'shop' }),
      { dbMode: 'env', envPath: '.env', dbName: '' },
    ],
    ['.env without a database leaves the database alone', blank, site({ envPath: '.env' }), { dbMode: 'none' }],
  ])('%s', (_, form, s, want) => {
    expect(withSite(form, s)).toMatchObject(want);
  });
});

describe('saving a project', () => {
  it('sends one pattern per line and the hours as a number', () => {
    const base = project({ folder: 'Shop', lastRun: null });
    const form = { ...projectFormOf(base), excludes: 'cache/\r\n*.log\n\n', mode: 'interval' as const, hours: '12' };
    expect(projectToSave(form, base)).toMatchObject({
      id: 'p1',
      folder: 'Shop',
      excludes: ['cache/', '*.log', '', ''],
      schedule: { mode: 'interval', hours: 12 },
    });
    expect(projectToSave({ ...form, hours: '' }, base).schedule?.hours).toBe(0);
  });
});
