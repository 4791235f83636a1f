import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { t } from '../i18n/i18n';

/** How many cards a list draws at first and adds per "Show more". */
export const PAGE = 48;

/**
 * The first `count` entries of a long list; "Show more" adds a page. The count starts over when
 * `from` changes (a new search).
 */
export function usePaged<T>(list: T[], from: unknown, step = PAGE) {
  const [state, setState] = useState({ from, count: step });
  const count = state.from === from ? state.count : step;
  return {
    shown: list.length > count ? list.slice(0, count) : list,
    left: Math.max(0, list.length - count),
    more: () => setState({ from, count: count + step }),
  };
}

/**
 * A grid of cards with a "Show more" button after it while entries are left. The button hands
 * the focus to the first card it added, so the keyboard goes on where the list did.
 */
export function PagedCards({ left, more, children }: { left: number; more: () => void; children: ComponentChildren }) {
  const grid = useRef<HTMLDivElement>(null);
  const focusAt = useRef(-1);
  useLayoutEffect(() => {
    if (focusAt.current < 0) return;
    (grid.current?.children[focusAt.current] as HTMLElement | undefined)?.focus();
    focusAt.current = -1;
  });
  return (
    <>
      <div class="cards" ref={grid}>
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
