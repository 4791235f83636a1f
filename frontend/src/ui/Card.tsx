import type { ComponentChildren } from 'preact';

const INNER = 'button, a, input, select, textarea, label, [role="button"]';

interface Props {
  /** the card's accessible name, usually the record's name */
  label: string;
  onOpen: () => void;
  class?: string;
  children: ComponentChildren;
}

/**
 * A card that takes the focus and opens (a click or Enter); clicks and keys on
 * its own buttons stay theirs.
 */
export function Card({ label, onOpen, class: cls, children }: Props) {
  return (
    <article
      class={cls ? `card ${cls}` : 'card'}
      tabIndex={0}
      aria-label={label}
      onClick={(e) => {
        const inner = (e.target as Element).closest?.(INNER);
        if (inner && inner !== e.currentTarget && e.currentTarget.contains(inner)) return;
        onOpen();
      }}
      onKeyDown={(e) => {
        if (e.key === 'Enter' && e.target === e.currentTarget) {
          e.preventDefault();
          onOpen();
        }
      }}
    >
      {children}
    </article>
  );
}
