import { describe, expect, it } from 'vitest';
import type { CopyTarget } from '../../bridge/types';
import {
  copyComplete,
  locationText,
  newCopy,
  providerOf,
  secretToSend,
  statusTone,
  withKind,
  withProvider,
  YANDEX,
} from './copies';

const servers = [
  { id: 'a1', user: 'deploy', host: 'backup.example.org' },
  { id: 'b2', user: 'root', host: '10.0.0.7' },
];
const copy = (over: Partial<CopyTarget>): CopyTarget => ({ ...newCopy(servers), ...over });

describe('the provider of a stored endpoint', () => {
  it.each([
    ['the built-in endpoint as stored', YANDEX.endpoint, 'yandex'],
    ['upper case and a trailing slash', 'HTTPS://Storage.YandexCloud.NET/', 'yandex'],
    ['a bare host (never stored so, but typed so)', 'storage.yandexcloud.net', 'yandex'],
    ['blanks around', '  https://storage.yandexcloud.net ', 'yandex'],
    ['plain http is not the built-in cloud', 'http://storage.yandexcloud.net', 'other'],
    ['another port', 'https://storage.yandexcloud.net:8443', 'other'],
    ['a host that only ends the same', 'https://evil-storage.yandexcloud.net', 'other'],
    ['a host that only starts the same', 'https://storage.yandexcloud.net.example.com', 'other'],
    ['another cloud', 'https://s3.eu-central-1.amazonaws.com', 'other'],
    ['nothing', '', 'other'],
  ])('%s', (_, endpoint, want) => {
    expect(providerOf(endpoint)).toBe(want);
  });

  it('sets endpoint and region by the choice, and a new copy starts with the built-in cloud', () => {
    const fresh = newCopy([]);
    expect(providerOf(fresh.endpoint)).toBe('yandex');
    expect([fresh.endpoint, fresh.region]).toEqual([YANDEX.endpoint, 'ru-central1']);
    const other = withProvider({ ...fresh, bucket: 'b', keyId: 'k' }, 'other');
    expect([other.endpoint, other.region, other.bucket, other.keyId]).toEqual(['', '', 'b', 'k']);
    expect(withProvider(other, 'yandex')).toMatchObject({ endpoint: YANDEX.endpoint, region: 'ru-central1' });
  });
});

describe('a new copy', () => {
  it('starts as an enabled folder copy with the first server ready and no status', () => {
    expect(newCopy(servers)).toMatchObject({ id: '', kind: 'folder', path: '', serverId: 'a1', enabled: true, status: null, created: '0001-01-01T00:00:00Z' });
    expect(newCopy([]).serverId).toBe('');
  });

  it.each([
    ['folder', ''],
    ['server', 'quorvel-archive'],
    ['s3', ''],
  ] as const)('switched to %s starts its folder as "%s", whatever was typed', (kind, path) => {
    const c = withKind(copy({ path: '/media/usb', serverId: 'b2' }), kind);
    expect([c.kind, c.path, c.serverId]).toEqual([kind, path, 'b2']);
  });
});

describe('the location line of a row', () => {
  it.each([
    ['a folder', { kind: 'folder', path: '/media/usb/backups' }, '/media/usb/backups'],
    ['a server', { kind: 'server', serverId: 'b2', path: 'copies/site' }, 'root@10.0.0.7:~/copies/site'],
    ['a server that is gone', { kind: 'server', serverId: 'zz', path: 'quorvel-archive' }, '?:~/quorvel-archive'],
    ['a cloud over https', { kind: 's3', endpoint: 'https://s3.example.com:9000', bucket: 'b', prefix: 'site/archive' }, 's3.example.com:9000/b/site/archive'],
    ['a cloud over plain http, scheme in capitals', { kind: 's3', endpoint: 'HTTP://10.1.2.3', bucket: 'b', prefix: 'quorvel' }, '10.1.2.3/b/quorvel'],
    ['a name with markup stays text', { kind: 'folder', path: '/mnt/<b>x</b>' }, '/mnt/<b>x</b>'],
  ] as const)('%s', (_, over, want) => {
    expect(locationText(copy(over), servers)).toBe(want);
  });
});

describe('when the dialog may save', () => {
  const s3 = { kind: 's3', endpoint: YANDEX.endpoint, bucket: 'site-backups', keyId: 'AKID' } as const;
  it.each([
    ['a folder', { kind: 'folder', path: '/media/usb' }, '', true, true],
    ['a blank folder', { kind: 'folder', path: ' \t ' }, '', true, false],
    ['a server copy with a server', { kind: 'server', serverId: 'a1', path: '' }, '', true, true],
    ['a server copy without servers', { kind: 'server', serverId: '' }, '', true, false],
    ['a new cloud copy with its secret', s3, 'secret', true, true],
    ['a new cloud copy without a secret', s3, '', true, false],
    ['a new cloud copy whose secret is blanks', s3, '  \n', true, false],
    ['a stored cloud copy keeps its secret', s3, '', false, true],
    ['a cloud copy without a bucket', { ...s3, bucket: ' ' }, 'secret', true, false],
    ['a cloud copy without a key ID', { ...s3, keyId: '' }, 'secret', false, false],
    ['"other" before its endpoint is typed', { ...s3, endpoint: '' }, 'secret', true, false],
  ] as const)('%s', (_, over, secret, isNew, want) => {
    expect(copyComplete(copy(over), secret, isNew)).toBe(want);
  });

  it('sends a cloud secret without the blanks around it, and no secret for the other kinds', () => {
    expect(secretToSend('s3', '  abc def\n')).toBe('abc def');
    expect(secretToSend('s3', '')).toBe('');
    expect(secretToSend('folder', 'left over from the cloud tab')).toBe('');
    expect(secretToSend('server', 'left over')).toBe('');
  });
});

describe('the colour of a row state', () => {
  it.each([
    [null, 'none'],
    ['ok', 'ok'],
    ['warning', 'warn'],
    ['error', 'error'],
  ] as const)('%s', (status, tone) => {
    expect(statusTone({ status: status && { status, message: '', at: '2026-01-01T00:00:00Z', system: '' } })).toBe(tone);
  });
});
