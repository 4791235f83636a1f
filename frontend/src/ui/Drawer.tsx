import type { ComponentChildren } from 'preact';
import { useId, useMemo, useRef } from 'preact/hooks';
import { t } from '../i18n/i18n';
import { Icon } from './Icon';
import { backdropHandlers, useLayer } from './overlay';

interface Props {
  title: ComponentChildren;
  onClose: () => void;
  /** while busy (saving, deleting) the drawer refuses to close */
  busy?: boolean;
  /** shown before the title, e.g. an avatar */
  lead?: ComponentChildren;
  /** shown after the title, e.g. a status badge */
  extra?: ComponentChildren;
  footer?: ComponentChildren;
  children?: ComponentChildren;
}

/** A form that slides in from the right; Escape or a click on the overlay closes it without saving. */
export function Drawer({ title, onClose, busy = false, lead, extra, footer, children }: Props) {
  const id = useId();
  const ref = useRef<HTMLDivElement>(null);
  const state = useRef({ busy, onClose });
  state.current = { busy, onClose };
  const close = () => {
    if (!state.current.busy) state.current.onClose();
  };
  useLayer(ref, close);
  const overlay = useMemo(() => backdropHandlers(close), []);
  return (
    <div class="drawer-overlay" {...overlay}>
      <aside ref={ref} class="drawer" role="dialog" aria-modal="true" aria-labelledby={id} tabIndex={-1}>
        <div class="drawer-head">
          {lead}
          <h2 class="drawer-title" id={id}>
            {title}
          </h2>
          {extra}
          <button type="button" class="icon-btn" onClick={close} disabled={busy} aria-label={t('common.close')} title={t('common.close')}>
            <Icon name="x" />
          </button>
        </div>
        <div class="drawer-body">{children}</div>
        {footer && <div class="drawer-foot">{footer}</div>}
      </aside>
    </div>
  );
}
