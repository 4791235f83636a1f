import { useState } from 'preact/hooks';
import { api } from '../../bridge/api';
import { inWindow, openDialog } from '../../bridge/runtime';
import type { ArchiveInfo, CheckInfo } from '../../bridge/types';
import { relTime } from '../../i18n/format';
import { t } from '../../i18n/i18n';
import { notify, notifyError } from '../../state/notices';
import { Field } from '../../ui/Field';
import { Icon, Spinner } from '../../ui/Icon';
import { useNow } from '../../ui/now';
import { Panel } from '../../ui/Panel';
import { useAction } from '../../ui/action';

interface Props {
  info: ArchiveInfo;
  /** reads the archive data again */
  reload: () => Promise<void>;
  /** a finished check becomes the shown last check */
  checked: (c: CheckInfo) => void;
}

/** The archive's folder (change, open, reset) and its check. */
export function ArchivePanel({ info, reload, checked }: Props) {
  const now = useNow();
  const { busy, run, alive } = useAction();
  const { busy: checking, run: runCheck } = useAction();
  // under --serve there is no folder dialog: the path is typed
  const [typed, setTyped] = useState<string | null>(null);

  const store = (dir: string) =>
    run(async () => {
      await api.ProjectService.SetStorage(dir);
      if (alive.current) setTyped(null);
      notify('success', t('settings.storageChanged'));
      await reload();
    });

  const change = async () => {
    if (!inWindow()) {
      setTyped(info.root);
      return;
    }
    try {
      const dir = await openDialog({
        title: t('settings.storagePick'),
        files: false,
        folders: true,
        createFolders: true,
        showHidden: false,
      });
      if (dir) await store(dir);
    } catch (e) {
      notifyError(e);
    }
  };

  const open = () => api.ProjectService.OpenStorage('').catch(notifyError);

  const check = () =>
    runCheck(async () => {
      const c = await api.ArchiveService.Check();
      if (alive.current) checked(c);
      notify(c.status === 'ok' ? 'success' : 'error', c.message);
    });

  const last = info.lastCheck;
  return (
    <Panel icon="archive" title={t('settings.archive')} text={t('settings.archiveText')}>
      <div class="stack">
        <div class="path-box">
          <span class="mono selectable path-text" data-testid="archive-path">
            {info.path}
          </span>
          <span class="path-tags">
            {info.exists ? (
              <span class="badge badge-ok">{t('settings.archiveCreated')}</span>
            ) : (
              <span class="badge">{t('settings.archiveNotCreated')}</span>
            )}
            {info.isDefault && <span class="badge">{t('settings.storageDefault')}</span>}
          </span>
        </div>

        {typed !== null ? (
          <form
            class="stack"
            onSubmit={(e) => {
              e.preventDefault();
              void store(typed);
            }}
          >
            <Field label={t('settings.storagePick')} hint={t('settings.storageTyped')} mono>
              {(input) => (
                <input
                  {...input}
                  type="text"
                  spellcheck={false}
                  autocomplete="off"
                  value={typed}
                  onInput={(e) => setTyped(e.currentTarget.value)}
                />
              )}
            </Field>
            <div class="btn-row">
              <button type="submit" class="btn primary" disabled={busy || !typed.trim()}>
                {busy && <Spinner />}
                {t('common.save')}
              </button>
              <button type="button" class="btn ghost" disabled={busy} onClick={() => setTyped(null)}>
                {t('common.cancel')}
              </button>
            </div>
          </form>
        ) : (
          <div class="btn-row">
            <button type="button" class="btn" disabled={busy} onClick={() => void change()}>
              <Icon name="folder" size={16} />
              {t('settings.storageChange')}
            </button>
            <button type="button" class="btn" onClick={() => void open()}>
              {t('settings.openFolder')}
            </button>
            {!info.isDefault && (
              <button type="button" class="btn ghost" disabled={busy} onClick={() => void store('')}>
                {t('settings.storageReset')}
              </button>
            )}
          </div>
        )}

        {info.exists && (
          <div class="check-row" data-testid="check-row">
            <button type="button" class="btn" disabled={checking} onClick={() => void check()}>
              {checking ? <Spinner /> : <Icon name="shield-check" size={16} />}
              {checking ? t('settings.checking') : t('settings.check')}
            </button>
            <span class={last?.status === 'ok' ? 'check-status' : 'check-status muted'}>
              {last ? (
                <>
                  {last.status === 'ok' && <Icon name="check" size={15} class="text-ok" />}
                  <span>
                    {t('settings.checkWhen', { when: relTime(last.at, now) })}
                    {last.status === 'ok' && ` — ${last.message}`}
                  </span>
                </>
              ) : (
                t('settings.checkNever')
              )}
            </span>
          </div>
        )}
        {info.exists && last?.status === 'error' && (
          <p class="text-error selectable check-error" data-testid="check-error">
            {last.message}
          </p>
        )}
      </div>
    </Panel>
  );
}
