import type { RefObject } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';

// Open dialogs and drawers, the newest last. Escape and Tab concern only the
// newest one: Escape asks it to close, Tab keeps the focus inside it.
interface Layer {
  el: () => HTMLElement | null;
  escape: () => void;
}

const layers: Layer[] = [];

// The control that last took the focus. A button that disables itself while its work runs (Check,
// Add and check) drops the focus to the page, and a dialog that work opens would otherwise hand it
// back to nowhere.
let lastFocused: HTMLElement | null = null;
if (typeof document !== 'undefined') {
  document.addEventListener('focusin', (e) => {
    if (e.target instanceof HTMLElement) lastFocused = e.target;
  });
}

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function onKey(e: KeyboardEvent): void {
  const top = layers[layers.length - 1];
  if (!top) return;
  if (e.key === 'Escape') {
    e.preventDefault();
    top.escape();
    return;
  }
  if (e.key !== 'Tab') return;
  const box = top.el();
  if (!box) return;
  const items = [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.offsetParent !== null);
  if (items.length === 0) {
    e.preventDefault();
    box.focus();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  const active = document.activeElement;
  if (!box.contains(active)) {
    e.preventDefault();
    first.focus();
  } else if (e.shiftKey && (active === first || active === box)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && active === last) {
    e.preventDefault();
    first.focus();
  }
}

/**
 * Makes the element a modal layer while the component is mounted: focus moves
 * into it (to the element marked data-autofocus, else the box itself) and
 * returns to where it was when the layer goes away (the last focused control when the focus had
 * fallen to the page).
 */
export function useLayer(ref: RefObject<HTMLElement>, onEscape: () => void): void {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  // Before the first paint: a key pressed the moment the layer shows must not reach the control
  // behind it (Enter on Check would check again).
  useLayoutEffect(() => {
    const layer: Layer = { el: () => ref.current, escape: () => escape.current() };
    if (layers.length === 0) document.addEventListener('keydown', onKey);
    layers.push(layer);
    const active = document.activeElement as HTMLElement | null;
    const before = active && active !== document.body ? active : lastFocused;
    const box = ref.current;
    const target = box?.querySelector<HTMLElement>('[data-autofocus]') ?? box;
    target?.focus({ preventScroll: true });
    return () => {
      layers.splice(layers.indexOf(layer), 1);
      if (layers.length === 0) document.removeEventListener('keydown', onKey);
      if (before && document.contains(before)) before.focus({ preventScroll: true });
    };
  }, []);
}

/** Backdrop clicks that both start and end on the backdrop itself. */
export function backdropHandlers(close: () => void) {
  let down = false;
  return {
    onMouseDown: (e: MouseEvent) => {
      down = e.target === e.currentTarget;
    },
    onClick: (e: MouseEvent) => {
      if (down && e.target === e.currentTarget) close();
      down = false;
    },
  };
}
