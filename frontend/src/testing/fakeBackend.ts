// A stand-in for the backend in unit tests: answers calls from handler
// functions through a real Bridge, and can push events, numbered as the
// backend numbers them.

import { setBridge } from '../bridge/api';
import { Bridge } from '../bridge/transport';

type HandlerFn = (...args: any[]) => unknown;

export interface SentCall {
  id: number;
  service: string;
  method: string;
  args: unknown[];
}

export function fakeBackend(handlers: Record<string, HandlerFn> = {}) {
  const calls: SentCall[] = [];
  let seq = 0;
  const bridge: Bridge = new Bridge((text) => {
    const call = JSON.parse(text) as SentCall;
    calls.push(call);
    const handler = handlers[`${call.service}.${call.method}`];
    Promise.resolve()
      .then(() => {
        if (!handler) throw new Error(`no such operation: ${call.service}.${call.method}`);
        return handler(...call.args);
      })
      .then(
        (result) => bridge.receive({ id: call.id, ok: true, result: result ?? null }),
        (e: unknown) => bridge.receive({ id: call.id, ok: false, error: e instanceof Error ? e.message : String(e) }),
      );
  });
  setBridge(bridge);
  return {
    bridge,
    calls,
    /** the names of the operations called so far, e.g. "AppService.Info" */
    called: () => calls.map((c) => `${c.service}.${c.method}`),
    /** pushes an event with the next number, or with the `seq` the payload already carries */
    emit: (event: string, data: object) => {
      const stamped = { seq: ++seq, ...data } as { seq: number };
      seq = stamped.seq;
      bridge.receive({ event, data: stamped });
    },
  };
}

/** Lets every queued answer and its continuations run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

/** A promise whose settling the test controls. */
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
