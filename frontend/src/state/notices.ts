import { errText } from '../i18n/format';
import { createStore } from './store';

export type NoticeKind = 'success' | 'error' | 'info';

export interface Notice {
  id: number;
  kind: NoticeKind;
  text: string;
}

/** How long a notice stays, by kind. */
export const NOTICE_MS: Record<NoticeKind, number> = { success: 4000, info: 4000, error: 7000 };

export const notices = createStore<Notice[]>([]);

let nextId = 1;

export function notify(kind: NoticeKind, text: string): number {
  const id = nextId++;
  notices.update((list) => [...list, { id, kind, text }]);
  setTimeout(() => dismiss(id), NOTICE_MS[kind]);
  return id;
}

export function dismiss(id: number): void {
  notices.update((list) => (list.some((n) => n.id === id) ? list.filter((n) => n.id !== id) : list));
}

/** An error notice with a failure's text, first letter upper case. */
export function notifyError(err: unknown): void {
  notify('error', errText(err));
}
