import { useEffect, useId, useState } from 'preact/hooks';
import { api } from '../../bridge/api';
import { copyText } from '../../bridge/runtime';
import type { Server } from '../../bridge/types';
import { rich, t } from '../../i18n/i18n';
import { appInfo } from '../../state/app';
import { notify, notifyError } from '../../state/notices';
import { useStore } from '../../state/store';
import { Collapsible } from '../../ui/Collapsible';
import { Dialog } from '../../ui/Dialog';
import { Field } from '../../ui/Field';
import { Icon } from '../../ui/Icon';
import { Rich } from '../../ui/Rich';
import { SecretInput } from '../../ui/SecretInput';
import { useAction } from '../../ui/action';
import { takeResult } from './checks';

/**
 * Installs the app key with a one-time password. The password lives only in
 * this dialog's state and is cleared on success, cancel and close.
 */
export function KeyInstallDialog({ server, onClose }: { server: Server; onClose: () => void }) {
  const formId = useId();
  const [password, setPassword] = useState('');
  const { busy, error, run, alive } = useAction('inline');
  const info = useStore(appInfo);

  useEffect(() => {
    api.AppService.Info().then(
      (i) => appInfo.set(i),
      () => {},
    );
  }, []);

  const close = () => {
    setPassword('');
    onClose();
  };

  const install = async () => {
    if (!password) return;
    await run(async () => {
      const result = await api.ServerService.InstallKey(server.id, password);
      if (alive.current) {
        setPassword('');
        onClose();
      }
      takeResult(result);
    });
  };

  const key = info?.publicKey ?? '';
  return (
    <Dialog
      title={t('pw.title')}
      width={540}
      busy={busy}
      onClose={close}
      footer={
        <>
          <button type="button" class="btn" disabled={busy} onClick={close}>
            {t('common.cancel')}
          </button>
          <button type="submit" form={formId} class="btn primary" disabled={busy || !password}>
            {t(busy ? 'pw.installing' : 'pw.install')}
          </button>
        </>
      }
    >
      <Rich block html={rich('pw.text', { name: server.name, user: server.user })} />
      <p class="hint-line">
        <Icon name="lock" size={15} />
        <span>{t('pw.safe')}</span>
      </p>
      <form
        id={formId}
        onSubmit={(e) => {
          e.preventDefault();
          void install();
        }}
      >
        <Field label={t('pw.label', { target: `${server.user}@${server.host}` })} error={error}>
          {(p) => (
            <SecretInput
              {...p}
              data-autofocus
              value={password}
              disabled={busy}
              onInput={(e) => setPassword(e.currentTarget.value)}
            />
          )}
        </Field>
      </form>
      <Collapsible title={t('pw.manual')}>
        <Rich block html={rich('pw.manualHint', { user: server.user })} />
        <div class="code-box selectable">{key}</div>
        <button
          type="button"
          class="btn small"
          disabled={!key}
          onClick={() => copyText(key).then(() => notify('success', t('key.copied')), notifyError)}
        >
          <Icon name="copy" size={15} />
          {t('pw.copyKey')}
        </button>
      </Collapsible>
    </Dialog>
  );
}
