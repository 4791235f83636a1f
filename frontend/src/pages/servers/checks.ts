// Connection checks of servers. One check at a time per server, whichever
// button asked for it (the card, the drawer's Check, the check after saving);
// the result updates the server and opens the host-key or key-install dialog
// when the Servers page is still shown and the server still exists.

import { api } from '../../bridge/api';
import type { TestResult } from '../../bridge/types';
import { notify, notifyError } from '../../state/notices';
import { putServer, serverById } from '../../state/servers';
import { createStore } from '../../state/store';

/** Servers whose check is under way. */
export const checking = createStore<Record<string, true>>({});

/** The last result of a check made on this page, per server. */
export const results = createStore<Record<string, TestResult>>({});

/** The dialogs of the shown Servers page; none while the page is not shown. */
export interface CheckView {
  hostKey(result: TestResult): void;
  installKey(serverId: string): void;
}

let view: CheckView | null = null;

/** The page shows its dialogs through `v` until the returned function is called. */
export function attachView(v: CheckView): () => void {
  view = v;
  return () => {
    if (view === v) view = null;
  };
}

function mark(id: string, on: boolean): void {
  checking.update((c) => {
    const next = { ...c };
    if (on) next[id] = true;
    else delete next[id];
    return next;
  });
}

const failure = (name: string, message: string) => notify('error', `${name}: ${message}`);

/** Takes a check's result: the server's new record, then a notice or the dialog its status asks for. */
export function takeResult(r: TestResult): void {
  const s = r.server;
  if (!s || !serverById(s.id)) return; // deleted meanwhile
  putServer(s);
  results.update((all) => ({ ...all, [s.id]: r }));
  switch (r.status) {
    case 'ok':
      notify('success', `${s.name}: ${r.message}`);
      return;
    case 'hostkey_unknown':
    case 'hostkey_changed':
      if (view) view.hostKey(r);
      else failure(s.name, r.message);
      return;
    case 'auth_failed':
      if (s.authType === 'appkey' && view) view.installKey(s.id);
      else failure(s.name, r.message);
      return;
    default:
      failure(s.name, r.message);
  }
}

/** Runs one check of a server through `call` (Test or TrustHostKey); a second request while one runs is ignored. */
export async function runCheck(id: string, call: () => Promise<TestResult>): Promise<void> {
  if (checking.get()[id]) return;
  mark(id, true);
  try {
    takeResult(await call());
  } catch (e) {
    if (serverById(id)) notifyError(e);
  } finally {
    mark(id, false);
  }
}

export function testServer(id: string): Promise<void> {
  return runCheck(id, () => api.ServerService.Test(id));
}

/** Trusts exactly the fingerprint that was shown, then checks again. */
export function trustHostKey(result: TestResult): Promise<void> {
  const id = result.server.id;
  const fingerprint = result.fingerprint;
  return runCheck(id, () => api.ServerService.TrustHostKey(id, fingerprint));
}
