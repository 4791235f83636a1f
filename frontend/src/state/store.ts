import { useLayoutEffect, useState } from 'preact/hooks';

/** A value that components and plain code can watch. */
export interface Store<T> {
  get(): T;
  set(value: T): void;
  update(change: (value: T) => T): void;
  subscribe(fn: () => void): () => void;
}

export function createStore<T>(initial: T): Store<T> {
  let value = initial;
  const subs = new Set<() => void>();
  const set = (next: T) => {
    if (Object.is(next, value)) return;
    value = next;
    for (const fn of [...subs]) fn();
  };
  return {
    get: () => value,
    set,
    update: (change) => set(change(value)),
    subscribe(fn) {
      subs.add(fn);
      return () => {
        subs.delete(fn);
      };
    },
  };
}

/** The store's value; the component renders again whenever it changes. */
export function useStore<T>(store: Store<T>): T {
  const [, bump] = useState(0);
  const seen = store.get();
  useLayoutEffect(() => {
    const off = store.subscribe(() => bump((n) => n + 1));
    if (store.get() !== seen) bump((n) => n + 1);
    return off;
  }, [store]);
  return store.get();
}
