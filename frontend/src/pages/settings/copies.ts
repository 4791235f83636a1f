// The archive copies panel's pure rules: a new copy's starting values, the cloud provider of an
// endpoint, the location line of a row, when the dialog may save, and what it sends.
import type { CopyKind, CopyTarget, Server } from '../../bridge/types';
import { trimAscii } from './rules';

export const ZERO_TIME = '0001-01-01T00:00:00Z';

/** The built-in cloud: its public S3 endpoint and region. */
export const YANDEX = {
  id: 'yandex',
  endpoint: 'https://storage.yandexcloud.net',
  region: 'ru-central1',
} as const;

export type Provider = 'yandex' | 'other';

/** What a server copy's folder starts as, and its example text. */
export const SERVER_FOLDER = 'quorvel-archive';

/** The icon of each kind of copy. */
export const KIND_ICON = { folder: 'drive', server: 'server', s3: 'cloud' } as const;

/** A new copy as the dialog opens it: a folder copy, the first server ready, the built-in cloud. */
export function newCopy(servers: ReadonlyArray<Pick<Server, 'id'>>): CopyTarget {
  return {
    id: '',
    name: '',
    kind: 'folder',
    path: '',
    serverId: servers[0]?.id ?? '',
    endpoint: YANDEX.endpoint,
    bucket: '',
    prefix: '',
    region: YANDEX.region,
    keyId: '',
    enabled: true,
    status: null,
    created: ZERO_TIME,
  };
}

/** An endpoint without "http://" or "https://" in front (either in any letter case). */
export function withoutScheme(endpoint: string): string {
  return endpoint.replace(/^https?:\/\//i, '');
}

/**
 * The provider a stored endpoint belongs to: the built-in one for its host over https (the
 * backend puts "https://" in front of a bare host), whatever the letter case or a trailing
 * slash; anything else — plain http, another port, another host — is "other".
 */
export function providerOf(endpoint: string): Provider {
  const e = trimAscii(endpoint).toLowerCase().replace(/\/+$/, '');
  const bare = e.startsWith('https://') ? e.slice('https://'.length) : e.includes('://') ? null : e;
  return bare === withoutScheme(YANDEX.endpoint) ? 'yandex' : 'other';
}

/** The endpoint and region a provider choice sets: the built-in ones, or empty for "other". */
export function withProvider(copy: CopyTarget, provider: Provider): CopyTarget {
  return provider === 'yandex'
    ? { ...copy, endpoint: YANDEX.endpoint, region: YANDEX.region }
    : { ...copy, endpoint: '', region: '' };
}

/** Another kind for a new copy: a server copy starts in "quorvel-archive", the others blank. */
export function withKind(copy: CopyTarget, kind: CopyKind): CopyTarget {
  return { ...copy, kind, path: kind === 'server' ? SERVER_FOLDER : '' };
}

/**
 * Where a copy lives, as its row shows it: a folder's path; "user@host:~/path" on a server
 * ("?" for user and host when the server is gone); "endpoint/bucket/prefix" in a cloud.
 */
export function locationText(copy: CopyTarget, servers: ReadonlyArray<Pick<Server, 'id' | 'user' | 'host'>>): string {
  switch (copy.kind) {
    case 'folder':
      return copy.path;
    case 'server': {
      const s = servers.find((x) => x.id === copy.serverId);
      return `${s ? `${s.user}@${s.host}` : '?'}:~/${copy.path}`;
    }
    case 's3':
      return `${withoutScheme(copy.endpoint)}/${copy.bucket}/${copy.prefix}`;
    default:
      return copy.path;
  }
}

const blank = (s: string) => trimAscii(s) === '';

/**
 * Whether the dialog may save: a folder copy needs a folder, a server copy a server, a cloud copy
 * an endpoint, a bucket and a key ID, and a new one its secret key as well (a stored copy keeps
 * its key when the field is left empty).
 */
export function copyComplete(copy: CopyTarget, secret: string, isNew: boolean): boolean {
  switch (copy.kind) {
    case 'folder':
      return !blank(copy.path);
    case 'server':
      return copy.serverId !== '';
    case 's3':
      return !blank(copy.endpoint) && !blank(copy.bucket) && !blank(copy.keyId) && (!isNew || !blank(secret));
    default:
      return false;
  }
}

/** The secret key sent with a save: a cloud copy's as typed without the blanks around it, else none. */
export function secretToSend(kind: CopyKind, secret: string): string {
  return kind === 's3' ? trimAscii(secret) : '';
}

/**
 * Whether a saved copy is brought up to date at once. Only an enabled copy is: a copy the user
 * switched off stays untouched until they press "Copy now".
 */
export function syncAfterSave(saved: Pick<CopyTarget, 'enabled'>): boolean {
  return saved.enabled;
}

/** The colour of a row's state line, by the last update's status. */
export function statusTone(copy: Pick<CopyTarget, 'status'>): 'ok' | 'warn' | 'error' | 'none' {
  switch (copy.status?.status) {
    case undefined:
      return 'none';
    case 'ok':
      return 'ok';
    case 'warning':
      return 'warn';
    default:
      return 'error';
  }
}
