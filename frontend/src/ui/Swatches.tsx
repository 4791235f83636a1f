import { t } from '../i18n/i18n';
import { Icon } from './Icon';
import { PALETTE } from './palette';

/** The eight colours for servers and projects, the chosen one marked. */
export function Swatches({ value, onChange }: { value: string; onChange: (color: string) => void }) {
  return (
    <div class="swatches" role="group" aria-label={t('common.appearance')}>
      {PALETTE.map((c) => (
        <button
          key={c}
          type="button"
          class={c === value ? 'swatch active' : 'swatch'}
          style={{ background: c }}
          aria-label={t('common.color', { c })}
          aria-pressed={c === value}
          title={c}
          onClick={() => onChange(c)}
        >
          {c === value && <Icon name="check" size={14} />}
        </button>
      ))}
    </div>
  );
}
