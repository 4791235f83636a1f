import { initials } from '../i18n/format';
import { fillBehindWhite } from './palette';

/** Initials of a name on the record's colour. */
export function Avatar({ name, color, size = 36 }: { name: string; color?: string; size?: number }) {
  return (
    <span
      class="avatar"
      aria-hidden="true"
      style={{ background: fillBehindWhite(color), width: `${size}px`, height: `${size}px`, fontSize: `${Math.round(size * 0.38)}px` }}
    >
      {initials(name)}
    </span>
  );
}
