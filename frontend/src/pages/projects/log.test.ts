import { describe, expect, it } from 'vitest';
import type { LogLine } from '../../bridge/types';
import { lineChange, logText, nearBottom } from './log';

const line = (n: number, over: Partial<LogLine> = {}): LogLine => ({
  projectId: 'p1',
  time: new Date(2025, 4, 14, 9, 5, n).toISOString(),
  level: 'info',
  text: `line ${n}`,
  runId: 1,
  ...over,
});

describe('copying the log', () => {
  it('writes time, level in brackets and the text as it is, one line each', () => {
    const lines = [
      line(1, { level: 'ok', text: 'Connected' }),
      line(2, { level: 'warn', text: '<b>"x"</b>\tпапка' }),
      line(3, { level: 'error', text: 'multi\nline' }),
    ];
    expect(logText(lines)).toBe('09:05:01 [ok] Connected\n09:05:02 [warn] <b>"x"</b>\tпапка\n09:05:03 [error] multi\nline');
    expect(logText([])).toBe('');
  });
});

describe('following the bottom', () => {
  it.each([
    [1000, 600, 400, true],
    [1000, 561, 400, true],
    [1000, 560, 400, false],
    [1000, 0, 400, false],
    [300, 0, 400, true],
  ])('height %d, top %d, view %d → %s', (scrollHeight, scrollTop, clientHeight, want) => {
    expect(nearBottom({ scrollHeight, scrollTop, clientHeight })).toBe(want);
  });
});

describe('drawing only what changed', () => {
  // lines are told apart by identity, as the run state keeps them
  const [l1, l2, l3, l4, l5, l9] = [1, 2, 3, 4, 5, 9].map((n) => line(n));
  const a = [l1, l2, l3];
  it.each([
    ['nothing drawn yet', [], a, { reset: true }],
    ['the same list', a, a, { reset: false, drop: 0, add: [] }],
    ['lines appended', a, [...a, l4, l5], { reset: false, drop: 0, add: [l4, l5] }],
    ['the oldest dropped at the limit', a, [l2, l3, l4], { reset: false, drop: 1, add: [l4] }],
    ['a new run', a, [l9], { reset: true }],
    ['cleared', a, [], { reset: true }],
    ['older lines put in front (a loaded state)', [l2, l3], a, { reset: true }],
    ['an equal but different line', a, [l1, l2, { ...l3 }], { reset: true }],
  ] as [string, LogLine[], LogLine[], unknown][])('%s', (_, drawn, next, want) => {
    expect(lineChange(drawn, next)).toEqual(want);
  });
});
