// The Servers page's rules, apart from the page: the address line, the host-key
// command, search, the form and what counts as a change.

import type { AuthType, CheckInfo, Server } from '../../bridge/types';
import { t } from '../../i18n/i18n';

/** user@host, with ":port" when the port is not 22. */
export function address(s: Pick<Server, 'user' | 'host' | 'port'>): string {
  return s.port && s.port !== 22 ? `${s.user}@${s.host}:${s.port}` : `${s.user}@${s.host}`;
}

export type KeyKind = 'ecdsa' | 'rsa' | 'ed25519';

/** The host key's kind as the file names on the server spell it. */
export function keyKind(keyType: string): KeyKind {
  const k = keyType.toLowerCase();
  if (k.startsWith('ecdsa')) return 'ecdsa';
  if (k.includes('rsa')) return 'rsa';
  return 'ed25519';
}

/** The command that shows the host key's fingerprint on the server; only the three fixed kinds reach it. */
export function fingerprintCommand(keyType: string): string {
  return `ssh-keygen -lf /etc/ssh/ssh_host_${keyKind(keyType)}_key.pub`;
}

export function norm(query: string): string {
  return query.trim().toLowerCase();
}

/** A server stays in the search when its name, host, user or notes hold the text. */
export function matchServer(s: Server, query: string): boolean {
  const q = norm(query);
  return !q || [s.name, s.host, s.user, s.notes].some((f) => (f ?? '').toLowerCase().includes(q));
}

export type Tone = 'ok' | 'warn' | 'error' | 'neutral' | 'busy';

/** The status badge of a stored check. */
export function checkBadge(check: CheckInfo | null, busy: boolean): { text: string; tone: Tone } {
  if (busy) return { text: t('status.checking'), tone: 'busy' };
  switch (check?.status) {
    case 'ok':
      return { text: t('status.online'), tone: 'ok' };
    case 'warning':
      return { text: t('status.needsConfirm'), tone: 'warn' };
    case 'error':
      return { text: t('status.error'), tone: 'error' };
    default:
      return { text: t('status.unchecked'), tone: 'neutral' };
  }
}

/** The form's fields as typed; the port stays text until it is saved. */
export interface ServerForm {
  name: string;
  host: string;
  port: string;
  user: string;
  authType: AuthType;
  keyPath: string;
  color: string;
  notes: string;
}

export function newServer(color: string): Server {
  return {
    id: '',
    name: '',
    host: '',
    port: 22,
    user: 'root',
    authType: 'appkey',
    keyPath: '',
    color,
    notes: '',
    check: null,
    created: '0001-01-01T00:00:00Z',
    setup: null,
  };
}

export function formOf(s: Server): ServerForm {
  return {
    name: s.name ?? '',
    host: s.host ?? '',
    port: String(s.port || 22),
    user: s.user ?? '',
    authType: s.authType === 'keyfile' ? 'keyfile' : 'appkey',
    keyPath: s.keyPath ?? '',
    color: s.color ?? '',
    notes: s.notes ?? '',
  };
}

export function serverChanged(form: ServerForm, base: ServerForm): boolean {
  return (Object.keys(base) as (keyof ServerForm)[]).some((k) => form[k] !== base[k]);
}

/** The typed port: empty means 22; anything but a whole number is refused (null). */
export function parsePort(text: string): number | null {
  const p = text.trim();
  if (p === '') return 22;
  return /^\d{1,9}$/.test(p) ? Number(p) : null;
}

/** The record to save: the stored one with the form laid over it, or null for an unreadable port. */
export function serverToSave(form: ServerForm, base: Server): Server | null {
  const port = parsePort(form.port);
  if (port === null) return null;
  return { ...base, ...form, port };
}
