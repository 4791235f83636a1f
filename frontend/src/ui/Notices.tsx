import { t } from '../i18n/i18n';
import { dismiss, notices, type NoticeKind } from '../state/notices';
import { useStore } from '../state/store';
import { Icon, type IconName } from './Icon';

const ICONS: Record<NoticeKind, IconName> = {
  success: 'check-circle',
  error: 'alert-circle',
  info: 'info',
};

/** The stack of notices at the bottom right edge of the window. */
export function Notices() {
  const list = useStore(notices);
  return (
    <div class="notices">
      {list.map((n) => (
        <div key={n.id} class={`notice notice-${n.kind}`} role={n.kind === 'error' ? 'alert' : 'status'}>
          <Icon name={ICONS[n.kind]} class="notice-icon" />
          <div class="notice-text selectable">{n.text}</div>
          <button
            type="button"
            class="icon-btn small"
            onClick={() => dismiss(n.id)}
            aria-label={t('common.close')}
            title={t('common.close')}
          >
            <Icon name="x" size={15} />
          </button>
        </div>
      ))}
    </div>
  );
}
