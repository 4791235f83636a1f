import type { ComponentChildren } from 'preact';
import { useId, useState } from 'preact/hooks';
import { Icon } from './Icon';

/** A section that opens under its title; closed at first. */
export function Collapsible({ title, children }: { title: string; children: ComponentChildren }) {
  const id = useId();
  const [open, setOpen] = useState(false);
  return (
    <div class={open ? 'collapsible open' : 'collapsible'}>
      <button type="button" class="collapsible-head" aria-expanded={open} aria-controls={id} onClick={() => setOpen(!open)}>
        <Icon name="chevron" size={14} class="collapsible-chevron" />
        {title}
      </button>
      {open && (
        <div class="collapsible-body" id={id}>
          {children}
        </div>
      )}
    </div>
  );
}
