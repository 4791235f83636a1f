import { Icon, type IconName } from './Icon';

interface Props<T extends string> {
  label: string;
  value: T;
  options: ReadonlyArray<{ value: T; label: string; icon?: IconName }>;
  onChange: (value: T) => void;
  disabled?: boolean;
}

/** A row of mutually exclusive choices, the current one marked. */
export function Segments<T extends string>({ label, value, options, onChange, disabled }: Props<T>) {
  return (
    <div class="segments" role="group" aria-label={label}>
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          class={o.value === value ? 'segment active' : 'segment'}
          aria-pressed={o.value === value}
          disabled={disabled}
          onClick={() => o.value !== value && onChange(o.value)}
        >
          {o.icon && <Icon name={o.icon} size={15} />}
          {o.label}
        </button>
      ))}
    </div>
  );
}
