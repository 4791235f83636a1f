import { useEffect } from 'preact/hooks';
import { createStore, useStore } from '../state/store';

/** How often relative times and next-run texts are brought up to date. */
export const TICK_MS = 15_000;

const clock = createStore(Date.now());
let users = 0;
let timer: ReturnType<typeof setInterval> | undefined;

/** The current time, ticking while some component shows relative times. */
export function useNow(): number {
  useEffect(() => {
    if (users++ === 0) {
      clock.set(Date.now());
      timer = setInterval(() => clock.set(Date.now()), TICK_MS);
    }
    return () => {
      if (--users === 0) clearInterval(timer);
    };
  }, []);
  return useStore(clock);
}
