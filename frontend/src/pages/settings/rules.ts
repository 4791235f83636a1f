// The Settings page's pure rules: password lengths as the backend counts them, the password
// panel's state, the retention form and the version line.
import type { AppInfo, ArchiveInfo, AutomationInfo, Retention } from '../../bridge/types';

/**
 * What the Background panel shows besides start at login: the note that this desktop shows no
 * notification-area icons, and the switch for desktop notifications of successes. Both need the
 * window; in a browser (the backend's bridge) there is neither a tray nor desktop notifications.
 */
export function backgroundView(info: Pick<AutomationInfo, 'desktop'>): { noTray: boolean; notifySwitch: boolean } {
  return { noTray: info.desktop === 'noTray', notifySwitch: info.desktop !== '' };
}

/** The shortest archive password the backend takes. */
export const MIN_PASSWORD = 12;

/** The backend's trim: ASCII white space (blank, tab … carriage return) at either end only. */
export function trimAscii(s: string): string {
  return s.replace(/^[ \t-\r]+|[ \t-\r]+$/g, '');
}

/** Characters as the backend counts them: code points after the ASCII trim (an emoji is one, not two). */
export function passwordLength(s: string): number {
  return [...trimAscii(s)].length;
}

/** Whether "Set password" may be pressed. */
export function canSetPassword(next: string, repeat: string): boolean {
  return passwordLength(next) >= MIN_PASSWORD && repeat !== '';
}

/** Whether the mismatch line shows under the form. */
export function passwordsDiffer(next: string, repeat: string): boolean {
  return repeat !== '' && repeat !== next;
}

/** The password box while hidden: eight groups of four bullets. */
export const HIDDEN_PASSWORD = Array.from({ length: 8 }, () => '••••').join(' ');

export type PasswordState = 'stored' | 'missing' | 'auto';

/** stored: a password is kept; missing: an archive without one here; auto: neither yet. */
export function passwordState(info: Pick<ArchiveInfo, 'exists' | 'hasPassword'>): PasswordState {
  if (info.hasPassword) return 'stored';
  return info.exists ? 'missing' : 'auto';
}

export const RULES = ['last', 'daily', 'weekly', 'monthly'] as const;
export type Rule = (typeof RULES)[number];

/** The retention fields as typed. */
export type RetentionForm = Record<Rule, string>;

export function retentionForm(r: Retention): RetentionForm {
  return { last: String(r.last), daily: String(r.daily), weekly: String(r.weekly), monthly: String(r.monthly) };
}

/**
 * A count as typed: whole numbers 0…999 in digits only. Blank, fractional, signed, exponent and
 * larger values are null — never 0, since a 0 switches its rule off.
 */
export function parseCount(s: string): number | null {
  const v = s.trim();
  if (!/^[0-9]{1,3}$/.test(v)) return null;
  return Number(v);
}

export interface RetentionCheck {
  /** the fields that are not a count */
  invalid: Rule[];
  /** the rules to send, when every field is a count */
  value: Retention | null;
  changed: boolean;
  canSave: boolean;
}

export function checkRetention(form: RetentionForm, stored: Retention): RetentionCheck {
  const invalid = RULES.filter((k) => parseCount(form[k]) === null);
  const value = invalid.length
    ? null
    : (Object.fromEntries(RULES.map((k) => [k, parseCount(form[k])])) as unknown as Retention);
  const changed = RULES.some((k) => parseCount(form[k]) !== stored[k]);
  return { invalid, value, changed, canSave: !!value && changed };
}

/** "Quorvel 1.2.0 · Linux · restic 0.19.1" */
export function aboutLine(app: Pick<AppInfo, 'version' | 'os'>, archive: Pick<ArchiveInfo, 'resticVersion'> | null): string {
  const parts = [`Quorvel ${app.version}`, app.os];
  // Empty when no restic could be found: the line then leaves it out rather than name none.
  if (archive?.resticVersion) parts.push(`restic ${archive.resticVersion}`);
  return parts.join(' · ');
}
