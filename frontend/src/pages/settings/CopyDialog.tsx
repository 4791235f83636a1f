import { useEffect, useId, useRef, useState } from 'preact/hooks';
import { api } from '../../bridge/api';
import { inWindow, openDialog } from '../../bridge/runtime';
import type { CopyKind, CopyTarget, Server } from '../../bridge/types';
import { errText } from '../../i18n/format';
import { t } from '../../i18n/i18n';
import { notifyError } from '../../state/notices';
import { Dialog } from '../../ui/Dialog';
import { Field } from '../../ui/Field';
import { Icon, Spinner } from '../../ui/Icon';
import { Segments } from '../../ui/Segments';
import { SECRET_INPUT } from './alive';
import {
  copyComplete,
  KIND_ICON,
  newCopy,
  providerOf,
  type Provider,
  SERVER_FOLDER,
  secretToSend,
  withKind,
  withProvider,
} from './copies';

interface Props {
  /** the stored copy to edit, or null for a new one */
  start: CopyTarget | null;
  servers: Server[];
  onClose: () => void;
  /** the copy the backend stored; the dialog is closed by the panel */
  onSaved: (saved: CopyTarget, isNew: boolean) => void;
}

const TEXT_INPUT = { type: 'text', spellcheck: false, autocomplete: 'off', autocapitalize: 'off' } as const;

/**
 * Adds a copy location or edits a stored one. A stored copy's place is fixed (the backend refuses
 * another), so only its name, switch, key ID and secret key can change. The secret key lives only
 * in this dialog's state and is never shown back: a stored copy's field starts empty.
 */
export function CopyDialog({ start, servers, onClose, onSaved }: Props) {
  const formId = useId();
  const isNew = start === null;
  const [copy, setCopy] = useState<CopyTarget>(() => start ?? newCopy(servers));
  const [provider, setProvider] = useState<Provider>(() => (start ? providerOf(start.endpoint) : 'yandex'));
  const [secret, setSecret] = useState('');
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const inFlight = useRef(false);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  const windowed = inWindow();
  const locked = !isNew || saving;

  const set = <K extends keyof CopyTarget>(k: K, v: CopyTarget[K]) => setCopy((c) => ({ ...c, [k]: v }));
  const complete = copyComplete(copy, secret, isNew);

  const save = async () => {
    if (inFlight.current || !complete) return;
    inFlight.current = true;
    setSaving(true);
    setError(null);
    try {
      const saved = await api.ArchiveService.SaveCopy(copy, secretToSend(copy.kind, secret));
      // A dialog that is gone (its page left) takes nothing more.
      if (!alive.current) return;
      setSecret('');
      onSaved(saved, isNew);
    } catch (e) {
      if (alive.current) setError(errText(e));
    } finally {
      inFlight.current = false;
      if (alive.current) setSaving(false);
    }
  };

  const choose = async () => {
    try {
      const dir = await openDialog({
        title: t('copies.folderPick'),
        files: false,
        folders: true,
        createFolders: true,
        showHidden: false,
      });
      if (dir && alive.current) set('path', dir);
    } catch (e) {
      notifyError(e);
    }
  };

  const close = () => {
    setSecret('');
    onClose();
  };

  const kinds: Array<{ value: CopyKind; label: string; icon: (typeof KIND_ICON)[CopyKind] }> = [
    { value: 'folder', label: t('copies.kindFolder'), icon: KIND_ICON.folder },
    { value: 'server', label: t('copies.kindServer'), icon: KIND_ICON.server },
    { value: 's3', label: t('copies.kindS3'), icon: KIND_ICON.s3 },
  ];

  const footer = (
    <>
      <button type="button" class="btn" disabled={saving} onClick={close}>
        {t('common.cancel')}
      </button>
      <button type="submit" form={formId} class="btn primary" disabled={saving || !complete}>
        {saving && <Spinner size={15} />}
        {isNew ? t(copy.enabled ? 'copies.addAndCopy' : 'copies.add') : t('common.save')}
      </button>
    </>
  );

  return (
    <Dialog
      title={isNew ? t('copies.dialogNew') : t('copies.dialogEdit')}
      width={560}
      busy={saving}
      onClose={close}
      footer={footer}
    >
      <form
        id={formId}
        class="form copy-form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <div class="copy-kinds">
          <Segments
            label={t('copies.kind')}
            value={copy.kind}
            options={kinds}
            disabled={locked}
            onChange={(k) => setCopy((c) => withKind(c, k))}
          />
        </div>

        {copy.kind === 'folder' && (
          <section class="form-section">
            <p class="muted copy-hint">{t('copies.folderHint')}</p>
            <Field label={t('copies.folderPath')} hint={windowed ? undefined : t('copies.folderTyped')} mono>
              {(p) => (
                <div class="field-row">
                  <input
                    {...p}
                    {...TEXT_INPUT}
                    class="grow"
                    value={copy.path}
                    placeholder={locked ? undefined : t('copies.folderPlaceholder')}
                    disabled={locked}
                    onInput={(e) => set('path', e.currentTarget.value)}
                  />
                  {windowed && (
                    <button type="button" class="btn" disabled={locked} onClick={() => void choose()}>
                      {t('common.choose')}
                    </button>
                  )}
                </div>
              )}
            </Field>
          </section>
        )}

        {copy.kind === 'server' && (
          <section class="form-section">
            <p class="muted copy-hint">{t('copies.serverHint')}</p>
            {servers.length === 0 && isNew ? (
              <p class="hint-line warn-line" data-testid="no-servers">
                <Icon name="alert" size={15} />
                <span>{t('copies.noServers')}</span>
              </p>
            ) : (
              <>
                <Field label={t('copies.server')}>
                  {(p) => (
                    <select
                      {...p}
                      value={copy.serverId}
                      disabled={locked}
                      onChange={(e) => set('serverId', e.currentTarget.value)}
                    >
                      {!servers.some((s) => s.id === copy.serverId) && <option value={copy.serverId}>?</option>}
                      {servers.map((s) => (
                        <option key={s.id} value={s.id}>
                          {`${s.name} (${s.host})`}
                        </option>
                      ))}
                    </select>
                  )}
                </Field>
                <Field label={t('copies.serverPath')} hint={t('copies.serverPathHint')} mono>
                  {(p) => (
                    <input
                      {...p}
                      {...TEXT_INPUT}
                      value={copy.path}
                      placeholder={locked ? undefined : SERVER_FOLDER}
                      disabled={locked}
                      onInput={(e) => set('path', e.currentTarget.value)}
                    />
                  )}
                </Field>
              </>
            )}
          </section>
        )}

        {copy.kind === 's3' && (
          <section class="form-section">
            <p class="muted copy-hint">{t('copies.s3Hint')}</p>
            <div class="field-row">
              <Field label={t('copies.provider')} class="grow">
                {(p) => (
                  <select
                    {...p}
                    value={provider}
                    disabled={locked}
                    onChange={(e) => {
                      const next = e.currentTarget.value as Provider;
                      setProvider(next);
                      setCopy((c) => withProvider(c, next));
                    }}
                  >
                    <option value="yandex">{t('copies.providerYandex')}</option>
                    <option value="other">{t('copies.providerOther')}</option>
                  </select>
                )}
              </Field>
              <Field label={t('copies.bucket')} mono class="grow">
                {(p) => (
                  <input
                    {...p}
                    {...TEXT_INPUT}
                    value={copy.bucket}
                    disabled={locked}
                    onInput={(e) => set('bucket', e.currentTarget.value)}
                  />
                )}
              </Field>
            </div>
            {provider === 'other' && (
              <div class="field-row">
                <Field label={t('copies.endpoint')} mono class="grow">
                  {(p) => (
                    <input
                      {...p}
                      {...TEXT_INPUT}
                      value={copy.endpoint}
                      placeholder={locked ? undefined : 'https://s3.example.com'}
                      disabled={locked}
                      onInput={(e) => set('endpoint', e.currentTarget.value)}
                    />
                  )}
                </Field>
                <Field label={t('copies.region')} mono class="copy-region">
                  {(p) => (
                    <input
                      {...p}
                      {...TEXT_INPUT}
                      value={copy.region}
                      placeholder={locked ? undefined : 'us-east-1'}
                      disabled={locked}
                      onInput={(e) => set('region', e.currentTarget.value)}
                    />
                  )}
                </Field>
              </div>
            )}
            <Field label={t('copies.prefix')} mono>
              {(p) => (
                <input
                  {...p}
                  {...TEXT_INPUT}
                  value={copy.prefix}
                  placeholder={locked ? undefined : 'quorvel'}
                  disabled={locked}
                  onInput={(e) => set('prefix', e.currentTarget.value)}
                />
              )}
            </Field>
            <div class="field-row">
              <Field label={t('copies.keyId')} mono class="grow">
                {(p) => (
                  <input
                    {...p}
                    {...TEXT_INPUT}
                    value={copy.keyId}
                    disabled={saving}
                    onInput={(e) => set('keyId', e.currentTarget.value)}
                  />
                )}
              </Field>
              <Field label={t('copies.secret')} mono class="grow">
                {(p) => (
                  <input
                    {...p}
                    {...SECRET_INPUT}
                    value={secret}
                    placeholder={isNew ? undefined : t('copies.secretKeep')}
                    disabled={saving}
                    onInput={(e) => setSecret(e.currentTarget.value)}
                  />
                )}
              </Field>
            </div>
            <p class="hint-line">
              <Icon name="lock" size={14} />
              <span>{t('copies.secretHint')}</span>
            </p>
          </section>
        )}

        <section class="form-section">
          <Field label={t('common.name')}>
            {(p) => (
              <input
                {...p}
                type="text"
                autocomplete="off"
                value={copy.name}
                placeholder={t('copies.namePlaceholder')}
                disabled={saving}
                onInput={(e) => set('name', e.currentTarget.value)}
              />
            )}
          </Field>
          <label class="checkbox">
            <input
              type="checkbox"
              checked={copy.enabled}
              disabled={saving}
              onChange={(e) => set('enabled', e.currentTarget.checked)}
            />
            <span>{t('copies.enabled')}</span>
          </label>
          {!isNew && (
            <p class="hint-line">
              <Icon name="info" size={14} />
              <span>{t('copies.whereLocked')}</span>
            </p>
          )}
          {error && (
            <p class="field-error selectable copy-error" role="alert">
              {error}
            </p>
          )}
        </section>
      </form>
    </Dialog>
  );
}
