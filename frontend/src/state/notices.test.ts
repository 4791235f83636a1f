import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { dismiss, notices, notify, notifyError } from './notices';

beforeEach(() => {
  vi.useFakeTimers();
  notices.set([]);
});
afterEach(() => vi.useRealTimers());

describe('notices', () => {
  it.each([
    ['success', 4000],
    ['info', 4000],
    ['error', 7000],
  ] as const)('a %s notice stays %d ms', (kind, ms) => {
    notify(kind, 'text');
    vi.advanceTimersByTime(ms - 1);
    expect(notices.get()).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(notices.get()).toEqual([]);
  });

  it('closes one notice by hand and leaves the others', () => {
    const a = notify('info', 'a');
    notify('success', 'b');
    dismiss(a);
    expect(notices.get().map((n) => n.text)).toEqual(['b']);
    vi.advanceTimersByTime(10_000);
    expect(notices.get()).toEqual([]);
  });

  it('shows a failure with its first letter upper case', () => {
    notifyError(new Error('the port must be between 1 and 65535'));
    expect(notices.get()).toMatchObject([{ kind: 'error', text: 'The port must be between 1 and 65535' }]);
  });
});
