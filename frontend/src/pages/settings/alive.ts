import { useEffect, useRef } from 'preact/hooks';

/** False once the component is gone: answers that arrive later change nothing there. */
export function useAlive(): { current: boolean } {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

/** The attributes every secret field carries: hidden, a new password to the browser, no spelling aids. */
export const SECRET_INPUT = {
  type: 'password',
  autocomplete: 'new-password',
  spellcheck: false,
  autocapitalize: 'off',
  autocorrect: 'off',
} as const;
