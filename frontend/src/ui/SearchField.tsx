import { Icon } from './Icon';

/** A search box with a magnifier; the label is also its placeholder. */
export function SearchField({ value, label, onInput }: { value: string; label: string; onInput: (text: string) => void }) {
  return (
    <label class="search">
      <Icon name="search" size={16} />
      <input type="search" value={value} placeholder={label} aria-label={label} onInput={(e) => onInput(e.currentTarget.value)} />
    </label>
  );
}
