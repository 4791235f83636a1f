import { createStore } from './store';

export type PageId = 'projects' | 'servers' | 'snapshots' | 'settings' | 'help';

/** The page shown in the content area; Projects is the start page. */
export const page = createStore<PageId>('projects');

export function go(to: PageId): void {
  page.set(to);
}
