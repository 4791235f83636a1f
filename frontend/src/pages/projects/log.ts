// The run log: how lines read when copied, and how the shown list follows the
// held one without drawing every line again.

import type { LogLine } from '../../bridge/types';

const two = (n: number) => String(n).padStart(2, '0');

/** A line's time as HH:MM:SS on the 24-hour clock, local time; "" when unreadable. */
export function clock(time: string): string {
  const ms = Date.parse(time);
  if (Number.isNaN(ms)) return '';
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

/** All lines as copied: "HH:MM:SS [level] text", one per line. */
export function logText(lines: LogLine[]): string {
  return lines.map((l) => `${clock(l.time)} [${l.level}] ${l.text}`).join('\n');
}

/** How far from the bottom the view may be and still follow new lines. */
export const FOLLOW_PX = 40;

export function nearBottom(el: { scrollHeight: number; scrollTop: number; clientHeight: number }): boolean {
  return el.scrollHeight - el.scrollTop - el.clientHeight < FOLLOW_PX;
}

/**
 * How the held lines changed since they were drawn: some dropped at the top
 * and some added at the bottom, or replaced altogether (a new run, a loaded
 * state). Lines are compared by identity, as the run state keeps them.
 */
export type LineChange = { reset: true } | { reset: false; drop: number; add: LogLine[] };

export function lineChange(drawn: readonly LogLine[], next: readonly LogLine[]): LineChange {
  if (drawn === next) return { reset: false, drop: 0, add: [] };
  if (drawn.length === 0) return { reset: true };
  const last = drawn[drawn.length - 1];
  // new lines arrive a few at a time, so the last drawn one is near the end
  let at = -1;
  for (let i = next.length - 1; i >= 0; i--) {
    if (next[i] === last) {
      at = i;
      break;
    }
  }
  if (at < 0) return { reset: true };
  const drop = drawn.length - (at + 1);
  if (drop < 0 || (at >= 0 && next[0] !== drawn[drop])) return { reset: true };
  return { reset: false, drop, add: next.slice(at + 1) };
}
