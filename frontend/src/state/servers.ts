// The servers, shared by the Servers page and the project form. Each page
// reloads them when it is shown; changes made meanwhile win over the answer.

import { api } from '../bridge/api';
import type { Server } from '../bridge/types';
import { Changes, mergeList, now } from './changes';
import { notifyError } from './notices';
import { createStore } from './store';

export interface ServersState {
  list: Server[];
  loaded: boolean;
}

export const servers = createStore<ServersState>({ list: [], loaded: false });

const changes = new Changes<Server>();
let loading: Promise<void> | null = null;

/** Loads the list; a load already on its way is shared. */
export function loadServers(): Promise<void> {
  loading ??= (async () => {
    const asked = now();
    try {
      const answer = (await api.ServerService.List()) ?? [];
      servers.update((s) => ({ ...s, list: mergeList(answer, s.list, changes.since(asked)) }));
    } catch (e) {
      notifyError(e);
    }
    servers.update((s) => (s.loaded ? s : { ...s, loaded: true }));
    loading = null;
  })();
  return loading;
}

/** Puts a server returned by the backend in place of the old record, or at the end. */
export function putServer(server: Server): void {
  changes.note(server.id, server);
  servers.update((s) => {
    const known = s.list.some((x) => x.id === server.id);
    return { ...s, list: known ? s.list.map((x) => (x.id === server.id ? server : x)) : [...s.list, server] };
  });
}

export function dropServer(id: string): void {
  changes.note(id, null);
  servers.update((s) => ({ ...s, list: s.list.filter((x) => x.id !== id) }));
}

export function serverById(id: string): Server | undefined {
  return servers.get().list.find((x) => x.id === id);
}
