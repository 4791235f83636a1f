// Lists that are reloaded while the user keeps changing them: an answer to a
// load that was asked before a change must not undo that change.

/** Records changed here (or by events) with the record's newest form; null for deleted ones. */
export class Changes<T extends { id: string }> {
  private seq = 0;
  private readonly at = new Map<string, { seq: number; value: T | null }>();

  /** A point to compare with later. */
  mark(): number {
    return this.seq;
  }

  note(id: string, value: T | null): void {
    this.at.set(id, { seq: ++this.seq, value });
  }

  /** What changed after the mark, by ID. */
  since(mark: number): Map<string, T | null> {
    const out = new Map<string, T | null>();
    for (const [id, c] of this.at) if (c.seq > mark) out.set(id, c.value);
    return out;
  }
}

/**
 * A loaded list with the changes made since it was asked for laid over it:
 * changed records keep their newer form, deleted ones stay away, and records
 * created meanwhile (in `local` but not yet in the answer) are kept.
 */
export function mergeList<T extends { id: string }>(answer: T[], local: T[], changed: Map<string, T | null>): T[] {
  const out: T[] = [];
  const ids = new Set<string>();
  for (const item of answer) {
    ids.add(item.id);
    const newer = changed.has(item.id) ? changed.get(item.id) : item;
    if (newer) out.push(newer);
  }
  for (const item of local) {
    const newer = changed.get(item.id);
    if (!ids.has(item.id) && newer) out.push(newer);
  }
  return out;
}
