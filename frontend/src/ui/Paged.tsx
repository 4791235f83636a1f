import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { t } from '../i18n/i18n';

/** How many cards a list draws at first and adds per "Show more". */
export const PAGE = 48;

/** How many entries show: those asked for, grown by whole pages until index `reach` is in. */
export function pageCount(asked: number, step: number, reach: number): number {
  return reach < asked ? asked : (Math.floor(reach / step) + 1) * step;
}

/**
 * The first `count` entries of a long list; "Show more" adds a page. The count starts over when
 * `from` changes (a new search). The entry at index `reach` (the one chosen) is always among
 * those shown: the count grows by whole pages to take it in.
 */
export function usePaged<T>(list: T[], from: unknown, step = PAGE, reach = -1) {
  const [state, setState] = useState({ from, count: step });
  const asked = state.from === from ? state.count : step;
  const count = pageCount(asked, step, reach);
  return {
    shown: list.length > count ? list.slice(0, count) : list,
    left: Math.max(0, list.length - count),
    more: () => setState({ from, count: count + step }),
  };
}

/**
 * A grid of cards (or another list, by `class`) with a "Show more" button after it while entries
 * are left. The button hands the focus to the first entry it added, so the keyboard goes on where
 * the list did.
 */
export function PagedCards({
  left,
  more,
  class: cls = 'cards',
  children,
}: {
  left: number;
  more: () => void;
  class?: string;
  children: ComponentChildren;
}) {
  const grid = useRef<HTMLDivElement>(null);
  const focusAt = useRef(-1);
  useLayoutEffect(() => {
    if (focusAt.current < 0) return;
    (grid.current?.children[focusAt.current] as HTMLElement | undefined)?.focus();
    focusAt.current = -1;
  });
  return (
    <>
      <div class={cls} ref={grid}>
        {children}
      </div>
      {left > 0 && (
        <div class="show-more">
          <button
            type="button"
            class="btn"
            onClick={() => {
              focusAt.current = grid.current?.children.length ?? -1;
              more();
            }}
          >
            {t('common.showMore', { n: left })}
          </button>
        </div>
      )}
    </>
  );
}
