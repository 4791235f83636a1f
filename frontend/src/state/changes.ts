// The page's one clock for telling what is newer: an answer the page read, an event, or a change
// made here. The backend numbers its events (seq, rising by 1 across all events); changes made
// here count between two events. A read asked at a point holds everything before that point;
// what came later may or may not be in its answer, so the later thing wins.

import { bridge } from '../bridge/api';

/** A moment on the page: the last event heard and the changes made here so far. */
export interface Point {
  seq: number;
  here: number;
}

let here = 0;

/** The point a read asked now is at. */
export function now(): Point {
  return { seq: bridge().lastSeq, here };
}

/** A change made here (or taken from an event) now: later than every read asked before it. */
export function changed(): Point {
  here++;
  return now();
}

/** Whether `a` came after `b`. Both parts only rise, so they order the points the same way. */
export function later(a: Point | undefined, b: Point): boolean {
  return a !== undefined && (a.seq > b.seq || (a.seq === b.seq && a.here > b.here));
}

/** Records changed here or by events with the record's newest form; null for deleted ones. */
export class Changes<T extends { id: string }> {
  private readonly at = new Map<string, { at: Point; value: T | null }>();

  note(id: string, value: T | null): void {
    this.at.set(id, { at: changed(), value });
  }

  /** What changed after the point, by ID. */
  since(point: Point): Map<string, T | null> {
    const out = new Map<string, T | null>();
    for (const [id, c] of this.at) if (later(c.at, point)) out.set(id, c.value);
    return out;
  }
}

/**
 * A loaded list with the changes made since it was asked for laid over it:
 * changed records keep their newer form, deleted ones stay away, and records
 * created meanwhile (in `local` but not yet in the answer) are kept.
 */
export function mergeList<T extends { id: string }>(answer: T[], local: T[], changed: Map<string, T | null>): T[] {
  const out: T[] = [];
  const ids = new Set<string>();
  for (const item of answer) {
    ids.add(item.id);
    const newer = changed.has(item.id) ? changed.get(item.id) : item;
    if (newer) out.push(newer);
  }
  for (const item of local) {
    const newer = changed.get(item.id);
    if (!ids.has(item.id) && newer) out.push(newer);
  }
  return out;
}
