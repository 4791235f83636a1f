import type { ComponentChildren, JSX } from 'preact';
import { useId } from 'preact/hooks';

/** What a field hands to its input so that label, hint and error belong to it. */
export interface FieldInput {
  id: string;
  'aria-describedby'?: string;
  'aria-invalid'?: boolean;
}

interface Props {
  label: ComponentChildren;
  hint?: ComponentChildren;
  /** an icon shown before the hint */
  hintIcon?: ComponentChildren;
  error?: string | null;
  /** paths, hosts, keys: the input in the monospace font */
  mono?: boolean;
  class?: string;
  children: (input: FieldInput) => JSX.Element;
}

/** A labelled input with an optional hint and error line under it. */
export function Field({ label, hint, hintIcon, error, mono, class: cls, children }: Props) {
  const id = useId();
  const hintId = `${id}-hint`;
  const errId = `${id}-err`;
  const described = [hint ? hintId : '', error ? errId : ''].filter(Boolean).join(' ');
  return (
    <div class={['field', mono && 'field-mono', cls].filter(Boolean).join(' ')}>
      <label class="field-label" for={id}>
        {label}
      </label>
      {children({ id, 'aria-describedby': described || undefined, 'aria-invalid': error ? true : undefined })}
      {error && (
        <p class="field-error selectable" id={errId} role="alert">
          {error}
        </p>
      )}
      {hint && (
        <p class="field-hint" id={hintId}>
          {hintIcon}
          <span>{hint}</span>
        </p>
      )}
    </div>
  );
}
