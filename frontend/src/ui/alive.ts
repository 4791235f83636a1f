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
