// The update state: the last UpdateInfo, replaced by every "update:state"
// event and by the answers of the update operations.

import { api, bridge, on } from '../bridge/api';
import type { Lang, UpdateInfo, UpdateState } from '../bridge/types';
import { createStore } from './store';

export const updateInfo = createStore<UpdateInfo | null>(null);

const PENDING: ReadonlySet<UpdateState> = new Set(['available', 'downloading', 'ready', 'installing']);

/** An update is on its way: the Settings item carries a dot meanwhile. */
export function updatePending(info: UpdateInfo | null): boolean {
  return info !== null && PENDING.has(info.state);
}

let dismissed = false;
// The number of the last "update:state" event: an answer to a call made before it is older than
// that event and must not undo it.
let lastEvent = 0;

/** Takes a newer state; a dismissed "what's new" notice stays dismissed. */
export function applyUpdateInfo(info: UpdateInfo): void {
  updateInfo.set(dismissed && info.justUpdated ? { ...info, justUpdated: null } : info);
}

/** Subscribes to "update:state" and loads the state; a backend without updates is no error. */
export function startUpdates(): () => void {
  dismissed = false;
  lastEvent = 0;
  const offs = [
    on('update:state', ({ seq, ...info }) => {
      lastEvent = seq;
      applyUpdateInfo(info);
    }),
    // missed events may have been an "update:state"
    bridge().onGap(() => void updateCall(() => api.UpdateService.Info()).catch(() => {})),
  ];
  updateCall(() => api.UpdateService.Info()).catch(() => {});
  return () => {
    for (const off of offs) off();
  };
}

/**
 * Runs an update operation whose answer is the state (Info, Check, Install, SetSettings). The
 * answer replaces the shared state only when no "update:state" event arrived while it was on its
 * way: such an event is newer. The answer is returned either way.
 */
export async function updateCall(call: () => Promise<UpdateInfo>): Promise<UpdateInfo> {
  const asked = bridge().lastSeq;
  const info = await call();
  if (lastEvent <= asked) applyUpdateInfo(info);
  return info;
}

/** Closes the "what's new" notice here and tells the backend to forget it. */
export function dismissJustUpdated(): void {
  dismissed = true;
  updateInfo.update((info) => (info ? { ...info, justUpdated: null } : info));
  api.UpdateService.DismissUpdated().catch(() => {});
}

/** Release notes in the language shown, else the first that is not empty. */
export function notesFor(notes: Record<string, string> | null | undefined, lang: Lang): string {
  if (!notes) return '';
  if (notes[lang]?.trim()) return notes[lang];
  return Object.values(notes).find((n) => n?.trim()) ?? '';
}
