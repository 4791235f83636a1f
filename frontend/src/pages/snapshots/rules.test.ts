import { afterEach, describe, expect, it } from 'vitest';
import type { Node, Project } from '../../bridge/types';
import { setLang } from '../../i18n/i18n';
import { newProject } from '../projects/rules';
import { crumbs, entryLabel, fraction, latestOnly, loadKey, ownProgress, restoreArgs, shownProject, visibleRange, whatLabel } from './rules';

const file = (path: string): Node => ({ name: path.slice(path.lastIndexOf('/') + 1), type: 'file', path, size: 1, mtime: '' });
const project = (id: string, name: string): Project => ({ ...newProject([], '#4f8cff'), id, name });

afterEach(() => setLang('en'));

describe('what a restore passes', () => {
  it.each([
    ['the top level, nothing selected: the whole snapshot', '/', null, { path: '', isFolder: true }],
    ['inside /files, nothing selected: that folder', '/files', null, { path: '/files', isFolder: true }],
    ['a selected file wins over its folder', '/files', file('/files/index.php'), { path: '/files/index.php', isFolder: false }],
    ['a file at the top level', '/', file('/manifest.tsv'), { path: '/manifest.tsv', isFolder: false }],
  ] as [string, string, Node | null, unknown][])('%s', (_, dir, sel, want) => {
    expect(restoreArgs(dir, sel)).toEqual(want);
  });

  it('names what it restores, in the current language', () => {
    setLang('ru');
    expect(whatLabel('/', null)).toBe('Весь снимок');
    expect(whatLabel('/files/img', null)).toBe('/files/img');
    expect(whatLabel('/files', file('/files/a*.php'))).toBe('/files/a*.php');
  });
});

describe('browsing', () => {
  it('breadcrumbs lead to every folder on the way, hostile names kept as they are', () => {
    expect(crumbs('/')).toEqual([]);
    expect(crumbs('/files/<img src=x onerror=alert(1)>/-rf')).toEqual([
      { name: 'files', path: '/files' },
      { name: '<img src=x onerror=alert(1)>', path: '/files/<img src=x onerror=alert(1)>' },
      { name: '-rf', path: '/files/<img src=x onerror=alert(1)>/-rf' },
    ]);
  });

  it('labels only the top level "files" and "db"', () => {
    expect(entryLabel('/', 'files')).toBe('files — website files');
    expect(entryLabel('/', 'db')).toBe('db — database');
    expect(entryLabel('/', 'manifest.tsv')).toBe('manifest.tsv');
    expect(entryLabel('/files', 'db')).toBe('db');
    setLang('ru');
    expect(entryLabel('/', 'db')).toBe('db — база данных');
  });

  it('draws only the rows in view of a long listing', () => {
    expect(visibleRange(20000, 34, 0, 306, 8)).toEqual([0, 17]);
    expect(visibleRange(20000, 34, 34 * 10000, 306, 8)).toEqual([9992, 10017]);
    expect(visibleRange(20000, 34, 34 * 20000, 306, 8)).toEqual([19992, 20000]);
    expect(visibleRange(0, 34, 500, 306)).toEqual([0, 0]);
  });
});

describe('whose restore progress a report is', () => {
  // Two windows restore at once, into their own folders; every window hears every report.
  const reports = [
    { done: 1, total: 10, target: '/home/u/Downloads/Quorvel/shop' },
    { done: 5, total: 50, target: '/home/u/Downloads/Quorvel/blog' },
    { done: 2, total: 10, target: '/home/u/Downloads/Quorvel/shop' },
    { done: 3, total: 10, target: '/home/u/Downloads/Quorvel/shop/' },
  ];
  it.each([
    ['the dialog restoring into shop', '/home/u/Downloads/Quorvel/shop', [1, 2]],
    ['the dialog restoring into blog', '/home/u/Downloads/Quorvel/blog', [5]],
    ['the folder as its call named it, to the byte', '/home/u/Downloads/Quorvel/shop/', [3]],
    ['a dialog with no restore running', null, []],
  ] as [string, string | null, number[]][])('%s', (_, into, want) => {
    expect(reports.filter((p) => ownProgress(p, into)).map((p) => p.done)).toEqual(want);
  });
});

describe('the progress bar', () => {
  it.each([
    [null, 0],
    [{ done: 0, total: 0 }, 0],
    [{ done: 5, total: 0 }, 0],
    [{ done: 50, total: 200 }, 0.25],
    [{ done: 300, total: 200 }, 1],
  ])('%j fills %d', (p, want) => {
    expect(fraction(p)).toBe(want);
  });
});

describe('which project is shown', () => {
  const list = [project('b', 'shop'), project('a', 'Blog'), project('c', 'wiki')];
  it('keeps the choice while it exists, else the first by name', () => {
    expect(shownProject(list, 'c')?.id).toBe('c');
    expect(shownProject(list, null)?.id).toBe('a');
    expect(shownProject(list, 'gone')?.id).toBe('a');
    expect(shownProject([], null)).toBeNull();
  });

  it('keys loads by project and source, so a late answer for another pair cannot match', () => {
    expect(loadKey('p1', '')).not.toBe(loadKey('p1', 'c1'));
    expect(loadKey('p1', 'c1')).not.toBe(loadKey('p1c', '1'));
  });
});

describe('late answers', () => {
  it('only the latest load is wanted, whichever answer comes first', async () => {
    const gate = latestOnly();
    const shown: string[] = [];
    const load = async (name: string, delay: number) => {
      const ticket = gate.take();
      await new Promise((r) => setTimeout(r, delay));
      if (gate.wanted(ticket)) shown.push(name);
    };
    await Promise.all([load('project A', 30), load('project B', 5)]);
    await Promise.all([load('/files', 5), load('/', 20)]);
    expect(shown).toEqual(['project B', '/']);
  });
});
