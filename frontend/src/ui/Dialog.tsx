import type { ComponentChildren } from 'preact';
import { useId, useMemo, useRef } from 'preact/hooks';
import { backdropHandlers, useLayer } from './overlay';

export type Tone = 'normal' | 'warning' | 'danger';

interface Props {
  title: ComponentChildren;
  onClose: () => void;
  /** while busy (saving, restoring) the dialog refuses to close */
  busy?: boolean;
  width?: number;
  tone?: Tone;
  footer?: ComponentChildren;
  children?: ComponentChildren;
}

/** A modal box over a dimmed backdrop; Escape or a backdrop click asks it to close. */
export function Dialog({ title, onClose, busy = false, width = 480, tone = 'normal', footer, children }: Props) {
  const id = useId();
  const ref = useRef<HTMLDivElement>(null);
  const state = useRef({ busy, onClose });
  state.current = { busy, onClose };
  const close = () => {
    if (!state.current.busy) state.current.onClose();
  };
  useLayer(ref, close);
  const backdrop = useMemo(() => backdropHandlers(close), []);
  return (
    <div class="backdrop" {...backdrop}>
      <div
        ref={ref}
        class={`dialog tone-${tone}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={id}
        tabIndex={-1}
        style={{ width: `${width}px` }}
      >
        <h2 class="dialog-title" id={id}>
          {title}
        </h2>
        <div class="dialog-body">{children}</div>
        {footer && <div class="dialog-foot">{footer}</div>}
      </div>
    </div>
  );
}
