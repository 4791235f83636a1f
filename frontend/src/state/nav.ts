import { on } from '../bridge/api';
import type { WindowShow } from '../bridge/types';
import { createStore } from './store';

export type PageId = 'projects' | 'servers' | 'snapshots' | 'settings' | 'help';

/** The page shown in the content area; Projects is the start page. */
export const page = createStore<PageId>('projects');

export function go(to: PageId): void {
  page.set(to);
}

/** The project whose log a clicked desktop notification asked for, until the Projects page opens it. */
export const logRequest = createStore<string | null>(null);

/** A clicked desktop notification: its page, and the project's log when it names one. */
export function showFromNotification(where: WindowShow): void {
  if (where.page === 'settings') {
    go('settings');
    return;
  }
  go('projects');
  if (where.projectId) logRequest.set(where.projectId);
}

/** Follows the window's "window:show" events; returns the stop function. */
export function startWindow(): () => void {
  return on('window:show', showFromNotification);
}
