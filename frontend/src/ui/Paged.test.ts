import { describe, expect, it } from 'vitest';
import { pageCount } from './Paged';

describe('pageCount', () => {
  it.each([
    // asked, step, reach, shown
    [48, 48, -1, 48], // nothing chosen
    [48, 48, 0, 48],
    [48, 48, 47, 48], // the last of the first page
    [48, 48, 48, 96], // the first of the next page takes a whole page more
    [48, 48, 499, 528],
    [144, 48, 60, 144], // never fewer than asked for
  ])('asked %i by %i with %i chosen shows %i', (asked, step, reach, shown) => {
    expect(pageCount(asked, step, reach)).toBe(shown);
  });
});
