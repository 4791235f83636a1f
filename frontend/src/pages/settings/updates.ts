// The updates panel's pure rules: the state line, the download's share, which buttons show, and
// the three options as the backend's Updates settings.
import type { UpdateInfo, UpdateState, Updates } from '../../bridge/types';
import { parseTime } from '../../i18n/format';

export type LineIcon = 'spinner' | 'download' | 'check' | 'alert' | null;

export interface StateLine {
  icon: LineIcon;
  /** a dictionary key, or null for `text` as it is (an error) */
  key: string | null;
  values?: Record<string, string | number>;
  text?: string;
  /** a second line's key under "ready" */
  note?: string;
}

export interface Download {
  done: number;
  total: number;
  /** whole percent, 0…100 */
  percent: number;
}

/** Bytes written of the total, or of the release's size while no total is known, or of 0. */
export function download(info: Pick<UpdateInfo, 'written' | 'total' | 'available'>): Download {
  const num = (n: unknown) => (typeof n === 'number' && Number.isFinite(n) && n > 0 ? n : 0);
  const done = num(info.written);
  const total = num(info.total) || num(info.available?.size);
  const percent = total > 0 ? Math.min(100, Math.round((done / total) * 100)) : 0;
  return { done, total, percent };
}

/** The panel's description and its only line when this build does not update itself: a packaged
 * build is updated by the package manager, any other is a development build. */
export function staticPanel(info: Pick<UpdateInfo, 'packaged'>): { text: string; line: string } {
  return info.packaged ? { text: 'upd.packagedText', line: 'upd.packaged' } : { text: 'upd.text', line: 'upd.devBuild' };
}

/** What the state line says; sizes are left as numbers for the page to word. */
export function stateLine(info: UpdateInfo): StateLine {
  const rel = info.available;
  switch (info.state) {
    case 'checking':
      return { icon: 'spinner', key: 'upd.checking' };
    case 'available':
      if (rel) return { icon: 'download', key: 'upd.available', values: { version: rel.version, size: rel.size } };
      break;
    case 'downloading': {
      const d = download(info);
      return { icon: 'spinner', key: 'upd.downloading', values: { done: d.done, total: d.total } };
    }
    case 'ready':
      if (rel) {
        const note = info.waiting ? 'upd.waitingBackup' : info.settings?.askFirst ? undefined : 'upd.readyAuto';
        return { icon: 'check', key: 'upd.ready', values: { version: rel.version }, note };
      }
      break;
    case 'installing':
      return { icon: 'spinner', key: 'upd.installing' };
    case 'error':
      return { icon: 'alert', key: null, text: info.error ?? '' };
    case 'uptodate':
      return { icon: 'check', key: 'upd.upToDate', values: { version: info.current } };
  }
  return { icon: null, key: 'upd.current', values: { version: info.current } };
}

/** The last check's time, or null when there was none or a check runs now. */
export function lastCheck(info: Pick<UpdateInfo, 'state' | 'settings'>): string | null {
  if (info.state === 'checking') return null;
  const at = info.settings?.lastCheck;
  return parseTime(at) === null ? null : at;
}

const NOTES: ReadonlySet<UpdateState> = new Set(['available', 'downloading', 'ready']);
const NO_CHECK: ReadonlySet<UpdateState> = new Set(['checking', 'downloading', 'ready', 'installing']);

export function showNotes(info: Pick<UpdateInfo, 'state' | 'available'>): boolean {
  return NOTES.has(info.state) && !!info.available?.notes;
}

export interface Buttons {
  install: boolean;
  restart: boolean;
  check: boolean;
}

export function buttons(info: Pick<UpdateInfo, 'state' | 'available' | 'waiting'>): Buttons {
  const rel = !!info.available;
  return {
    install: info.state === 'available' || (info.state === 'error' && rel),
    restart: info.state === 'ready' && !info.waiting,
    check: !NO_CHECK.has(info.state),
  };
}

export type UpdateOption = 'check' | 'install' | 'beta';

export interface OptionBoxes {
  check: boolean;
  install: boolean;
  /** installing without asking means nothing while nothing is looked for */
  installDisabled: boolean;
  beta: boolean;
}

export function optionBoxes(s: Updates): OptionBoxes {
  return { check: !s.manual, install: !s.askFirst, installDisabled: s.manual, beta: s.beta };
}

/** The settings to send when one box changes: the stored ones with that one value changed. */
export function withOption(s: Updates, which: UpdateOption, ticked: boolean): Updates {
  switch (which) {
    case 'check':
      return { ...s, manual: !ticked };
    case 'install':
      return { ...s, askFirst: !ticked };
    case 'beta':
      return { ...s, beta: ticked };
  }
}
