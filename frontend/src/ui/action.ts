// One operation at a time per form or panel: its buttons and Enter alike start an operation only
// while none runs; the busy mark is shown meanwhile and cleared only while the component lives.

import { useRef, useState } from 'preact/hooks';
import { errText } from '../i18n/format';
import { notifyError } from '../state/notices';
import { useAlive } from './alive';

export interface Action<Name extends string> {
  /** an operation runs */
  busy: boolean;
  /** the name the running operation was started with, or null */
  running: Name | null;
  /** with inline errors: the last failure's text until the next operation starts */
  error: string | null;
  setError: (text: string | null) => void;
  /** false once the component is gone: answers that arrive later change nothing there */
  alive: { current: boolean };
  /** Runs the operation unless one is running already; resolves when it has ended either way. */
  run: (operation: () => Promise<void>, name?: Name) => Promise<void>;
}

/**
 * The operations of one component. A failure becomes an error notice, or with `inline` the
 * component's `error` text (shown in the form itself).
 */
export function useAction<Name extends string = string>(errors: 'notice' | 'inline' = 'notice'): Action<Name> {
  const alive = useAlive();
  const inFlight = useRef(false);
  const [running, setRunning] = useState<Name | null>(null);
  const [error, setError] = useState<string | null>(null);

  const run = async (operation: () => Promise<void>, name = '' as Name) => {
    if (inFlight.current) return;
    inFlight.current = true;
    setRunning(name);
    if (errors === 'inline') setError(null);
    try {
      await operation();
    } catch (e) {
      if (errors === 'notice') notifyError(e);
      else if (alive.current) setError(errText(e));
    } finally {
      inFlight.current = false;
      if (alive.current) setRunning(null);
    }
  };

  return { busy: running !== null, running, error, setError, alive, run };
}
