import { describe, expect, it } from 'vitest';
import { contrastWithWhite, DEFAULT_COLOR, fillBehindWhite, PALETTE } from './palette';

describe('fillBehindWhite', () => {
  it('makes every colour a user can pick readable under white, darkening only as far as needed', () => {
    for (const color of [...PALETTE, '#ffffff', '#ffff00', '#00ff88']) {
      const fill = fillBehindWhite(color);
      expect(contrastWithWhite(fill), `${color} → ${fill}`).toBeGreaterThanOrEqual(4.5);
      // one step lighter would not do: the colour stays as close to the user's as it can
      if (fill !== color) expect(contrastWithWhite(fill)).toBeLessThan(4.9);
    }
  });

  it('keeps a colour that is already dark enough, and falls back for one it cannot read', () => {
    expect(fillBehindWhite('#64748b')).toBe('#64748b');
    expect(fillBehindWhite('#101010')).toBe('#101010');
    for (const odd of ['', null, undefined, 'red', '#fff', 'url(x)']) expect(fillBehindWhite(odd)).toBe(fillBehindWhite(DEFAULT_COLOR));
  });
});
