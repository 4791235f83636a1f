import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeBackend } from '../testing/fakeBackend';
import { setBridge } from './api';
import { copyText, openDialog, openURL } from './runtime';

afterEach(() => setBridge(null));

const windowHost = { webkit: { messageHandlers: { qv: {} } } };

describe('shell functions', () => {
  it('in the window, go to the backend as Runtime calls', async () => {
    const backend = fakeBackend({ 'Runtime.OpenDialog': () => '/home/u/backups', 'Runtime.SetClipboard': () => null });
    const opts = { title: 'Pick', files: false, folders: true, createFolders: true, showHidden: false };
    await expect(openDialog(opts)).resolves.toBe('/home/u/backups');
    await copyText('ssh-ed25519 AAAA', windowHost);
    await expect(openURL('javascript:alert(1)', windowHost)).rejects.toThrow('not a web address');
    expect(backend.calls.map((c) => [`${c.service}.${c.method}`, c.args])).toEqual([
      ['Runtime.OpenDialog', [opts]],
      ['Runtime.SetClipboard', ['ssh-ed25519 AAAA']],
    ]);
  });

  it('a cancelled dialog gives null', async () => {
    fakeBackend({ 'Runtime.OpenDialog': () => '' });
    await expect(openDialog({ title: '', files: true, folders: false, createFolders: false, showHidden: false })).resolves.toBeNull();
  });

  it('in a browser, use its clipboard and a new tab without an opener', async () => {
    const backend = fakeBackend();
    const writeText = vi.fn(async () => {});
    const open = vi.fn();
    await copyText('secret', { navigator: { clipboard: { writeText } } });
    await openURL('https://quorvel.app/help', { open });
    expect(writeText).toHaveBeenCalledWith('secret');
    expect(open).toHaveBeenCalledWith('https://quorvel.app/help', '_blank', 'noopener,noreferrer');
    expect(backend.calls).toEqual([]);
  });
});
