// The desktop shell's own functions, besides the bound services: a file or folder dialog, the
// clipboard and the system's browser. In the window they are calls of the "Runtime" service; in
// a browser (quorvel --serve) the browser's own clipboard and windows serve, and there is no
// native dialog.
import { t } from '../i18n/i18n';
import { bridge } from './api';

export interface DialogOptions {
  title: string;
  files: boolean;
  folders: boolean;
  createFolders: boolean;
  showHidden: boolean;
}

interface RuntimeHost {
  webkit?: { messageHandlers?: { qv?: unknown } };
  navigator?: { clipboard?: { writeText(text: string): Promise<void> } };
  open?: (url: string, target: string, features: string) => unknown;
}

/** Whether the page runs inside the desktop window. */
export function inWindow(host: RuntimeHost = window as never): boolean {
  return !!host.webkit?.messageHandlers?.qv;
}

/** The chosen path, or null when the user cancelled. */
export async function openDialog(opts: DialogOptions): Promise<string | null> {
  const path = (await bridge().call('Runtime', 'OpenDialog', [opts])) as string;
  return path ? path : null;
}

export async function copyText(text: string, host: RuntimeHost = window as never): Promise<void> {
  if (inWindow(host)) {
    await bridge().call('Runtime', 'SetClipboard', [text]);
    return;
  }
  if (!host.navigator?.clipboard) throw new Error(t('bridge.noClipboard'));
  await host.navigator.clipboard.writeText(text);
}

/** Opens a web address (http or https only) in the system's browser. */
export async function openURL(url: string, host: RuntimeHost = window as never): Promise<void> {
  if (!/^https?:\/\/[^\s/]/i.test(url)) throw new Error(`not a web address: ${url}`);
  if (inWindow(host)) {
    await bridge().call('Runtime', 'OpenURL', [url]);
    return;
  }
  host.open?.(url, '_blank', 'noopener,noreferrer');
}
