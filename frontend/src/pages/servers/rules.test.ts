import { describe, expect, it } from 'vitest';
import type { Server } from '../../bridge/types';
import { address, fingerprintCommand, formOf, matchServer, newServer, parsePort, serverChanged, serverToSave } from './rules';

const server = (over: Partial<Server> = {}): Server => ({ ...newServer('#22c55e'), id: 's1', name: 'Prod', host: '203.0.113.10', ...over });

describe('server address', () => {
  it.each([
    [22, 'root@203.0.113.10'],
    [2222, 'root@203.0.113.10:2222'],
    [0, 'root@203.0.113.10'],
  ])('port %d → %s', (port, want) => {
    expect(address(server({ port }))).toBe(want);
  });
});

describe('host-key command', () => {
  it.each([
    ['ecdsa-sha2-nistp256', 'ssh-keygen -lf /etc/ssh/ssh_host_ecdsa_key.pub'],
    ['ssh-rsa', 'ssh-keygen -lf /etc/ssh/ssh_host_rsa_key.pub'],
    ['rsa-sha2-512', 'ssh-keygen -lf /etc/ssh/ssh_host_rsa_key.pub'],
    ['ssh-ed25519', 'ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub'],
    ['', 'ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub'],
    // whatever the server calls its key, only the three fixed kinds reach the command
    ['x; rm -rf ~ #', 'ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub'],
    ['$(reboot)rsa', 'ssh-keygen -lf /etc/ssh/ssh_host_rsa_key.pub'],
  ])('%j → %s', (keyType, want) => {
    expect(fingerprintCommand(keyType)).toBe(want);
  });
});

describe('port as typed', () => {
  it.each([
    ['', 22],
    ['  ', 22],
    ['2222', 2222],
    [' 22 ', 22],
    ['0', 0],
    ['70000', 70000],
    ['22a', null],
    ['2.5', null],
    ['-1', null],
    ['+22', null],
    ['1e3', null],
    ['порт', null],
  ])('%j → %s', (text, want) => {
    expect(parsePort(text)).toBe(want);
  });

  it('a wrongly typed port is not saved at all, an empty one is saved as 22', () => {
    const base = server({ port: 2222 });
    expect(serverToSave({ ...formOf(base), port: '22x' }, base)).toBeNull();
    expect(serverToSave({ ...formOf(base), port: '' }, base)).toMatchObject({ id: 's1', port: 22 });
  });
});

describe('server search', () => {
  const s = server({ name: 'Прод · shop', host: 'shop.example.com', user: 'deploy', notes: 'Hetzner <b>CX22</b>' });
  it.each([
    ['', true],
    ['  ПРОД ', true],
    ['EXAMPLE', true],
    ['deploy', true],
    ['<b>cx22', true],
    ['203.0.113', false],
    ['staging', false],
  ])('%j → %s', (q, want) => {
    expect(matchServer(s, q)).toBe(want);
  });
});

describe('server changes', () => {
  const base = formOf(server({ notes: 'n' }));
  it.each([
    ['nothing', {}, false],
    ['name', { name: 'Prod 2' }, true],
    ['port', { port: '2222' }, true],
    ['login method', { authType: 'keyfile' as const }, true],
    ['key path', { keyPath: '~/.ssh/id' }, true],
    ['colour', { color: '#f05252' }, true],
    ['notes', { notes: 'n2' }, true],
  ])('%s', (_, change, want) => {
    expect(serverChanged({ ...base, ...change }, base)).toBe(want);
  });

  it('a saved record becomes the new baseline', () => {
    const typed = { ...base, host: ' shop.example.com ' };
    const returned = server({ host: 'shop.example.com', notes: 'n' });
    expect(serverChanged(typed, base)).toBe(true);
    expect(serverChanged(formOf(returned), formOf(returned))).toBe(false);
  });
});
