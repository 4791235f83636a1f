import { Spinner } from './Icon';

export type BadgeTone = 'ok' | 'warn' | 'error' | 'neutral' | 'busy';

/** A small coloured label for a state; "busy" spins. */
export function StatusBadge({ tone, text }: { tone: BadgeTone; text: string }) {
  return (
    <span class={`badge badge-${tone}`}>
      {tone === 'busy' ? <Spinner size={12} /> : <span class="badge-dot" aria-hidden="true" />}
      {text}
    </span>
  );
}
