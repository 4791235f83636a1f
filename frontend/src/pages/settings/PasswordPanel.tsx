import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../../bridge/api';
import { copyText } from '../../bridge/runtime';
import type { ArchiveInfo } from '../../bridge/types';
import { t } from '../../i18n/i18n';
import { notify } from '../../state/notices';
import { Field } from '../../ui/Field';
import { Icon, Spinner } from '../../ui/Icon';
import { Panel } from '../../ui/Panel';
import { useAction } from '../../ui/action';
import { SecretInput } from '../../ui/SecretInput';
import { canSetPassword, HIDDEN_PASSWORD, passwordsDiffer, passwordState } from './rules';

interface Props {
  info: ArchiveInfo;
  /** reads the archive data again */
  reload: () => Promise<void>;
}

/**
 * The archive password. Typed and revealed passwords live only in this panel's state; the page
 * mounts a new panel for another archive folder, so nothing of the old one carries over.
 */
export function PasswordPanel({ info, reload }: Props) {
  const { busy, run, alive } = useAction();
  const state = passwordState(info);
  const [revealed, setRevealed] = useState('');
  const [formOpen, setFormOpen] = useState(false);
  const [next, setNext] = useState('');
  const [repeat, setRepeat] = useState('');
  const [existing, setExisting] = useState('');
  // every hide moves this on, so a reveal answered after it is dropped
  const shown = useRef(0);
  useEffect(
    () => () => {
      shown.current++;
    },
    [],
  );

  const hide = () => {
    shown.current++;
    setRevealed('');
  };

  const toggleShow = () => {
    if (revealed) return hide();
    const mine = ++shown.current;
    void run(async () => {
      const pw = await api.ArchiveService.RevealPassword();
      if (alive.current && mine === shown.current) setRevealed(pw);
    });
  };

  const copy = () =>
    void run(async () => {
      await copyText(await api.ArchiveService.RevealPassword());
      notify('success', t('settings.passwordCopied'));
    });

  const closeForm = () => {
    setFormOpen(false);
    setNext('');
    setRepeat('');
  };

  const change = (e: Event) => {
    e.preventDefault();
    if (!canSetPassword(next, repeat)) return;
    if (next !== repeat) {
      notify('error', t('settings.passwordMismatch'));
      return;
    }
    void run(async () => {
      await api.ArchiveService.ChangePassword(next);
      if (alive.current) {
        hide();
        closeForm();
      }
      notify('success', t('settings.passwordChanged'));
      await reload();
    });
  };

  const save = (e: Event) => {
    e.preventDefault();
    if (!existing.trim()) return;
    void run(async () => {
      await api.ArchiveService.SetPassword(existing);
      if (alive.current) setExisting('');
      notify('success', t('common.saved'));
      await reload();
    });
  };

  const formShown = state === 'auto' || (state === 'stored' && formOpen);
  const differ = passwordsDiffer(next, repeat);

  return (
    <Panel icon="lock" title={t('settings.password')} text={t('settings.passwordText')}>
      <div class="stack" data-password-state={state}>
        {state === 'stored' && (
          <>
            <div class="password-row">
              <div class="code-box password-box selectable" data-testid="password-box">
                {revealed || HIDDEN_PASSWORD}
              </div>
              <button type="button" class="btn" onClick={toggleShow} disabled={busy && !revealed}>
                <Icon name="eye" size={16} />
                {revealed ? t('settings.passwordHide') : t('settings.passwordShow')}
              </button>
              <button type="button" class="btn" onClick={copy} disabled={busy}>
                <Icon name="copy" size={16} />
                {t('settings.passwordCopy')}
              </button>
            </div>
            {info.passwordWhere === 'file' ? (
              <p class="hint-line warn-line">
                <Icon name="alert" size={15} />
                <span>{t('settings.passwordInFile')}</span>
              </p>
            ) : (
              <p class="hint-line">
                <Icon name="lock" size={15} />
                <span>{t('settings.passwordInKeyring')}</span>
              </p>
            )}
            {!formOpen && (
              <div class="btn-row">
                <button type="button" class="btn" onClick={() => setFormOpen(true)}>
                  <Icon name="key" size={16} />
                  {t('settings.passwordChange')}
                </button>
              </div>
            )}
          </>
        )}

        {state === 'missing' && (
          <form class="stack" onSubmit={save}>
            <p class="hint-line warn-line">
              <Icon name="alert" size={15} />
              <span>{t('settings.passwordMissing')}</span>
            </p>
            <Field label={t('settings.password')} mono class="label-hidden">
              {(input) => (
                <div class="input-with-button">
                  <SecretInput {...input} value={existing} onInput={(e) => setExisting(e.currentTarget.value)} />
                  <button type="submit" class="btn primary" disabled={!existing.trim() || busy}>
                    {busy && <Spinner />}
                    {t('settings.passwordSave')}
                  </button>
                </div>
              )}
            </Field>
          </form>
        )}

        {state === 'auto' && <p class="muted">{t('settings.passwordAuto')}</p>}

        {formShown && (
          <form class="stack password-form" onSubmit={change}>
            <div class="field-row">
              <Field label={t('settings.passwordNew')} mono class="grow">
                {(input) => (
                  <SecretInput {...input} value={next} onInput={(e) => setNext(e.currentTarget.value)} />
                )}
              </Field>
              <Field label={t('settings.passwordRepeat')} mono class="grow">
                {(input) => (
                  <SecretInput
                    {...input}
                    value={repeat}
                    aria-invalid={differ || undefined}
                    onInput={(e) => setRepeat(e.currentTarget.value)}
                  />
                )}
              </Field>
            </div>
            {differ && (
              <p class="field-error" role="alert">
                {t('settings.passwordMismatch')}
              </p>
            )}
            <div class="btn-row">
              <button type="submit" class="btn primary" disabled={!canSetPassword(next, repeat) || busy}>
                {busy && <Spinner />}
                {t('settings.passwordSet')}
              </button>
              {state === 'stored' && (
                <button type="button" class="btn ghost" onClick={closeForm} disabled={busy}>
                  {t('common.cancel')}
                </button>
              )}
            </div>
          </form>
        )}
      </div>
    </Panel>
  );
}
