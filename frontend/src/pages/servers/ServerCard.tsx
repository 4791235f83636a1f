import type { Server } from '../../bridge/types';
import { relTime } from '../../i18n/format';
import { t } from '../../i18n/i18n';
import { Avatar } from '../../ui/Avatar';
import { Card } from '../../ui/Card';
import { Icon } from '../../ui/Icon';
import { StatusBadge } from '../../ui/StatusBadge';
import { address, checkBadge } from './rules';

interface Props {
  server: Server;
  busy: boolean;
  now: number;
  onOpen: () => void;
  onTest: () => void;
}

export function ServerCard({ server: s, busy, now, onOpen, onTest }: Props) {
  const badge = checkBadge(s.check, busy);
  const when = s.check ? relTime(s.check.at, now) : '';
  return (
    <Card label={s.name} onOpen={onOpen}>
      <div class="card-head">
        <Avatar name={s.name} color={s.color} />
        <div class="card-title">
          <h3 class="card-name">{s.name}</h3>
          <p class="card-sub mono selectable">{address(s)}</p>
        </div>
        <button
          type="button"
          class="icon-btn"
          onClick={onTest}
          disabled={busy}
          aria-label={t('servers.checkTitle')}
          title={t('servers.checkTitle')}
        >
          <Icon name="refresh" class={busy ? 'spinner' : undefined} />
        </button>
      </div>
      <div class="card-state">
        <StatusBadge tone={badge.tone} text={badge.text} />
        {when && <span class="faint">{when}</span>}
      </div>
      {s.check?.status === 'error' && s.check.message ? (
        <p class="card-msg text-error selectable">{s.check.message}</p>
      ) : (
        s.check?.system && <p class="card-msg muted selectable">{s.check.system}</p>
      )}
    </Card>
  );
}
