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

const channel = (v: number) => {
  const c = v / 255;
  return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
};

/** The contrast of white text on the colour #rrggbb (1 to 21). */
export function contrastWithWhite(hex: string): number {
  const [r, g, b] = [1, 3, 5].map((i) => channel(parseInt(hex.slice(i, i + 2), 16)));
  return 1.05 / (0.2126 * r + 0.7152 * g + 0.0722 * b + 0.05);
}

/**
 * The record's colour as a fill behind white initials: as it is when white reads on it at 4.5:1,
 * otherwise darkened just enough (same hue). A colour that is not #rrggbb is taken as the default.
 */
export function fillBehindWhite(color: string | null | undefined): string {
  const base = /^#[0-9a-f]{6}$/i.test(color ?? '') ? color! : DEFAULT_COLOR;
  let fill = fills.get(base);
  if (!fill) fills.set(base, (fill = darkenForWhite(base)));
  return fill;
}

const fills = new Map<string, string>();

function darkenForWhite(base: string): string {
  const rgb = [1, 3, 5].map((i) => parseInt(base.slice(i, i + 2), 16));
  for (let f = 1; f > 0; f -= 0.02) {
    const hex = '#' + rgb.map((v) => Math.round(v * f).toString(16).padStart(2, '0')).join('');
    if (contrastWithWhite(hex) >= 4.5) return hex;
  }
  return '#000000';
}
