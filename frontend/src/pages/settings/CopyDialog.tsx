import { useId, useState } from 'preact/hooks';
import { api } from '../../bridge/api';
import type { CopyKind, CopyTarget, Server } from '../../bridge/types';
import { t } from '../../i18n/i18n';
import { useAction } from '../../ui/action';
import { Dialog } from '../../ui/Dialog';
import { Field } from '../../ui/Field';
import { Icon, Spinner } from '../../ui/Icon';
import { Segments } from '../../ui/Segments';
import { copyComplete, KIND_ICON, newCopy, providerOf, type Provider, secretToSend, withKind, withProvider } from './copies';
import { FolderPlace, S3Place, ServerPlace, type SetField } from './CopyPlaces';

interface Props {
  /** the stored copy to edit, or null for a new one */
  start: CopyTarget | null;
  servers: Server[];
  onClose: () => void;
  /** the copy the backend stored; the dialog is closed by the panel */
  onSaved: (saved: CopyTarget, isNew: boolean) => void;
}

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
  const { busy: saving, error, run, alive } = useAction('inline');
  const locked = !isNew || saving;

  const set: SetField = (k, v) => setCopy((c) => ({ ...c, [k]: v }));
  const complete = copyComplete(copy, secret, isNew);

  const save = async () => {
    if (!complete) return;
    await run(async () => {
      const saved = await api.ArchiveService.SaveCopy(copy, secretToSend(copy.kind, secret));
      // A dialog that is gone (its page left) takes nothing more.
      if (!alive.current) return;
      setSecret('');
      onSaved(saved, isNew);
    });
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

        {copy.kind === 'folder' && <FolderPlace copy={copy} set={set} locked={locked} />}
        {copy.kind === 'server' && <ServerPlace copy={copy} set={set} locked={locked} servers={servers} isNew={isNew} />}
        {copy.kind === 's3' && (
          <S3Place
            copy={copy}
            set={set}
            locked={locked}
            provider={provider}
            onProvider={(next) => {
              setProvider(next);
              setCopy((c) => withProvider(c, next));
            }}
            saving={saving}
            secret={secret}
            onSecret={setSecret}
            isNew={isNew}
          />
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
