// The page talks to the backend with JSON messages over one of two carriers:
//
//  - inside the desktop window: the web view's script message handler "qv"
//    (page → backend) and the page function window.__qv (backend → page);
//  - in a browser (quorvel --serve): one WebSocket at /bridge whose first
//    frame carries the token from the page address (#token=…).
//
// Calls:   {"id": n, "service": "…", "method": "…", "args": […]}
// Replies: {"id": n, "ok": true, "result": …} | {"id": n, "ok": false, "error": "…"}
// Events:  {"event": "backup:log", "data": {…, "seq": n}}
//
// The backend numbers its events 1, 2, 3, … across all names; a number that
// skips tells the page it missed events and must read the state again.

import { t } from '../i18n/i18n';

export type Handler = (data: unknown) => void;

/** Text shown when the backend connection is gone, in the language shown. */
export const connectionLost = (): string => t('bridge.lost');

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: Error) => void;
}

interface Incoming {
  id?: unknown;
  ok?: unknown;
  result?: unknown;
  error?: unknown;
  event?: unknown;
  data?: unknown;
}

/** Matches replies to calls by id and hands events to their listeners. */
export class Bridge {
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly listeners = new Map<string, Set<Handler>>();
  private closedReason: string | null = null;
  private seq = 0;
  private readonly gapHandlers = new Set<() => void>();

  constructor(private readonly send: (text: string) => void) {}

  call(service: string, method: string, args: unknown[]): Promise<unknown> {
    if (this.closedReason !== null) return Promise.reject(new Error(this.closedReason));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      try {
        this.send(JSON.stringify({ id, service, method, args }));
      } catch (e) {
        this.pending.delete(id);
        reject(e instanceof Error ? e : new Error(String(e)));
      }
    });
  }

  /** Handles one message from the backend: a JSON text or an already decoded object. */
  receive(message: unknown): void {
    let m: Incoming;
    try {
      m = typeof message === 'string' ? JSON.parse(message) : message;
    } catch {
      console.warn('bridge: message is not JSON');
      return;
    }
    if (m === null || typeof m !== 'object') return;
    if (typeof m.event === 'string') {
      this.dispatch(m.event, m.data);
      return;
    }
    if (typeof m.id !== 'number') return;
    const p = this.pending.get(m.id);
    if (!p) return;
    this.pending.delete(m.id);
    if (m.ok === true) p.resolve(m.result ?? null);
    else p.reject(new Error(typeof m.error === 'string' ? m.error : String(m.error ?? '')));
  }

  on(event: string, handler: Handler): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => {
      set.delete(handler);
    };
  }

  /** The number of the last event heard; 0 before the first. */
  get lastSeq(): number {
    return this.seq;
  }

  /** Calls the handler after an event whose number shows that events before it were missed. */
  onGap(handler: () => void): () => void {
    this.gapHandlers.add(handler);
    return () => {
      this.gapHandlers.delete(handler);
    };
  }

  /** Fails every unanswered call and every later one with the given text. */
  close(reason: string): void {
    if (this.closedReason !== null) return;
    this.closedReason = reason;
    const waiting = [...this.pending.values()];
    this.pending.clear();
    for (const p of waiting) p.reject(new Error(reason));
  }

  private dispatch(event: string, data: unknown): void {
    const seq = (data as { seq?: unknown } | null)?.seq;
    let missed = false;
    if (typeof seq === 'number') {
      if (seq <= this.seq) {
        console.warn(`bridge: event ${event} #${seq} came after #${this.seq}; dropped`);
        return;
      }
      // The first event heard may have any number: what came before it is in the answers read since.
      missed = this.seq > 0 && seq > this.seq + 1;
      this.seq = seq;
    }
    for (const handler of [...(this.listeners.get(event) ?? [])]) this.run(handler, data, event);
    if (missed) for (const handler of [...this.gapHandlers]) this.run(handler, undefined, 'gap');
  }

  private run(handler: Handler, data: unknown, what: string): void {
    try {
      handler(data);
    } catch (e) {
      console.error(`bridge: listener of ${what} failed`, e);
    }
  }
}

/** The part of the WebSocket interface the bridge relies on. */
export interface SocketLike {
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  send(text: string): void;
}

export type SocketFactory = (url: string) => SocketLike;

/**
 * Opens the bridge socket. Frames sent before it opens are queued and go out,
 * after the token frame, in their order once it is open.
 */
export function openSocket(
  url: string,
  token: string,
  onMessage: (text: string) => void,
  onClose: () => void,
  factory: SocketFactory,
): (text: string) => void {
  const queue: string[] = [];
  let open = false;
  let closed = false;
  let ws: SocketLike;
  try {
    ws = factory(url);
  } catch (e) {
    console.error('bridge: cannot open the socket', e);
    closed = true;
    queueMicrotask(onClose);
    return () => {
      throw new Error(connectionLost());
    };
  }
  ws.onopen = () => {
    ws.send(JSON.stringify({ token }));
    open = true;
    for (const text of queue.splice(0)) ws.send(text);
  };
  ws.onmessage = (ev) => {
    if (typeof ev.data === 'string') onMessage(ev.data);
  };
  ws.onclose = () => {
    if (closed) return;
    closed = true;
    onClose();
  };
  return (text) => {
    if (closed) throw new Error(connectionLost());
    if (open) ws.send(text);
    else queue.push(text);
  };
}

/** The token from a page address fragment such as "#token=ab12…". */
export function tokenFromHash(hash: string): string {
  return new URLSearchParams(hash.replace(/^#/, '')).get('token') ?? '';
}

interface MessageHandler {
  postMessage(message: string): void;
}

/** What the bridge needs of the window; a narrow view so tests can fake it. */
export interface HostWindow {
  webkit?: { messageHandlers?: { qv?: MessageHandler } };
  __qv?: (message: unknown) => void;
  location: { host: string; hash: string };
}

/** Chooses the carrier for this page and connects the bridge to it. */
export function connect(win: HostWindow, factory?: SocketFactory): Bridge {
  const handler = win.webkit?.messageHandlers?.qv;
  if (handler) {
    const bridge = new Bridge((text) => handler.postMessage(text));
    win.__qv = (message) => bridge.receive(message);
    handler.postMessage(JSON.stringify({ ready: true }));
    return bridge;
  }
  const makeSocket = factory ?? ((url: string) => new WebSocket(url) as unknown as SocketLike);
  let bridge: Bridge | null = null;
  const send = openSocket(
    `ws://${win.location.host}/bridge`,
    tokenFromHash(win.location.hash),
    (text) => bridge?.receive(text),
    () => bridge?.close(connectionLost()),
    makeSocket,
  );
  bridge = new Bridge(send);
  return bridge;
}
