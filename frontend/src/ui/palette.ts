/** The colours a user can give servers and projects. */
export const PALETTE = ['#4f8cff', '#22c55e', '#f5a524', '#f05252', '#a87bff', '#14b8a6', '#ec4899', '#64748b'] as const;

/** The colour of a record that has none. */
export const DEFAULT_COLOR = PALETTE[0];

export function randomColor(): string {
  return PALETTE[Math.floor(Math.random() * PALETTE.length)];
}

export function colorOf(color: string | null | undefined): string {
  return color || DEFAULT_COLOR;
}
