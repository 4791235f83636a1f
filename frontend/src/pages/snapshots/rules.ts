// The Snapshots screen's pure rules: which project is shown, what a restore passes to the
// backend, the breadcrumbs, the labels of the top level and the progress bar's fill.

import type { Node, Project, RestoreProgress } from '../../bridge/types';
import { t } from '../../i18n/i18n';
import { byName } from '../projects/rules';

/** The chosen project when it still exists, else the first by name; null with no projects. */
export function shownProject(list: Project[], chosen: string | null): Project | null {
  return list.find((p) => p.id === chosen) ?? byName(list)[0] ?? null;
}

/** Loads are keyed by project and source; an answer for another key is dropped. */
export function loadKey(projectId: string, source: string): string {
  return JSON.stringify([projectId, source]);
}

/**
 * What Restore is called with: the selected file; with no selection the open folder, or ""
 * (the whole snapshot) at the top level.
 */
export function restoreArgs(dir: string, file: Node | null): { path: string; isFolder: boolean } {
  if (file) return { path: file.path, isFolder: false };
  return { path: dir === '/' ? '' : dir, isFolder: true };
}

export interface Crumb {
  name: string;
  path: string;
}

/** The parts of a folder, each with the folder up to it; none for the top level. */
export function crumbs(dir: string): Crumb[] {
  const out: Crumb[] = [];
  let path = '';
  for (const part of dir.split('/')) {
    if (!part) continue;
    path += `/${part}`;
    out.push({ name: part, path });
  }
  return out;
}

/** A name as the listing shows it: "files" and "db" at the top level get what they hold. */
export function entryLabel(dir: string, name: string): string {
  if (dir === '/' && name === 'files') return `files — ${t('restore.filesFolder')}`;
  if (dir === '/' && name === 'db') return `db — ${t('restore.dbFolder')}`;
  return name;
}

/** The line after "Restore:": the selected file, else the open folder, else the whole snapshot. */
export function whatLabel(dir: string, file: Node | null): string {
  if (file) return file.path;
  return dir === '/' ? t('restore.whole') : dir;
}

/** The bar's fill: 0 while the total is unknown, never above 1. */
export function fraction(p: Pick<RestoreProgress, 'done' | 'total'> | null): number {
  if (!p || p.total <= 0) return 0;
  return Math.min(1, Math.max(0, p.done / p.total));
}

/**
 * A "restore:progress" report belongs to the dialog whose restore into `into` runs (null: none
 * runs). The backend runs one restore per folder at a time and names the folder as the call did.
 */
export function ownProgress(p: RestoreProgress, into: string | null): boolean {
  return into !== null && p.target === into;
}

/** The rows a window of `height` pixels shows at `scrollTop`, with a few spare either side. */
export function visibleRange(count: number, rowHeight: number, scrollTop: number, height: number, spare = 8): [number, number] {
  const first = Math.min(count, Math.max(0, Math.floor(scrollTop / rowHeight) - spare));
  const last = Math.min(count, Math.ceil((scrollTop + height) / rowHeight) + spare);
  return [first, Math.max(first, last)];
}

/**
 * Tickets for loads whose answers may arrive out of order (snapshot lists, folder listings):
 * only the answer to the latest ticket is still wanted.
 */
export function latestOnly() {
  let last = 0;
  return {
    take: () => ++last,
    wanted: (ticket: number) => ticket === last,
  };
}
