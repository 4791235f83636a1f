import type { TestResult } from '../../bridge/types';
import { rich, t } from '../../i18n/i18n';
import { Dialog } from '../../ui/Dialog';
import { Icon } from '../../ui/Icon';
import { Rich } from '../../ui/Rich';
import { fingerprintCommand } from './rules';

interface Props {
  result: TestResult;
  onCancel: () => void;
  onTrust: () => void;
}

/** Asks whether to trust a new or changed host key. Focus starts on Cancel, and Enter never trusts. */
export function HostKeyDialog({ result, onCancel, onTrust }: Props) {
  const changed = result.status === 'hostkey_changed';
  const values = { name: result.server.name, host: result.server.host };
  return (
    <Dialog
      title={t(changed ? 'hostkey.titleChanged' : 'hostkey.titleNew')}
      tone={changed ? 'danger' : 'warning'}
      width={540}
      onClose={onCancel}
      footer={
        <>
          <button type="button" class="btn" data-autofocus onClick={onCancel}>
            {t('common.cancel')}
          </button>
          <button
            type="button"
            class={changed ? 'btn danger' : 'btn primary'}
            onKeyDown={(e) => {
              if (e.key === 'Enter') e.preventDefault();
            }}
            onClick={onTrust}
          >
            {t(changed ? 'hostkey.trustChanged' : 'hostkey.trust')}
          </button>
        </>
      }
    >
      <div class={changed ? 'lead-text danger' : 'lead-text'}>
        {changed && <Icon name="alert" class="lead-icon" />}
        <Rich html={changed ? rich('hostkey.changedText', values) : rich('hostkey.newText', values)} />
      </div>
      <p class="muted">{t('hostkey.fingerprint', { type: result.keyType })}</p>
      <div class="code-box selectable">{result.fingerprint}</div>
      <p class="muted">{t('hostkey.verifyHint')}</p>
      <div class="code-box selectable">{fingerprintCommand(result.keyType)}</div>
    </Dialog>
  );
}
