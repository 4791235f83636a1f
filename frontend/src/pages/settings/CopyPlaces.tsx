// The place part of the copy dialog, one component per kind of place. A stored copy's place is
// fixed: its fields show `locked`.

import { inWindow, openDialog } from '../../bridge/runtime';
import type { CopyTarget, Server } from '../../bridge/types';
import { t } from '../../i18n/i18n';
import { notifyError } from '../../state/notices';
import { useAlive } from '../../ui/alive';
import { Field } from '../../ui/Field';
import { Icon } from '../../ui/Icon';
import { SecretInput } from '../../ui/SecretInput';
import { type Provider, SERVER_FOLDER } from './copies';

const TEXT_INPUT = { type: 'text', spellcheck: false, autocomplete: 'off', autocapitalize: 'off' } as const;

export type SetField = <K extends keyof CopyTarget>(k: K, v: CopyTarget[K]) => void;

interface PlaceProps {
  copy: CopyTarget;
  set: SetField;
  locked: boolean;
}

/** A folder on this computer: typed, or chosen in the folder dialog inside the desktop window. */
export function FolderPlace({ copy, set, locked }: PlaceProps) {
  const alive = useAlive();
  const windowed = inWindow();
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
  return (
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
  );
}

/** A folder on one of the user's servers. */
export function ServerPlace({ copy, set, locked, servers, isNew }: PlaceProps & { servers: Server[]; isNew: boolean }) {
  return (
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
              <select {...p} value={copy.serverId} disabled={locked} onChange={(e) => set('serverId', e.currentTarget.value)}>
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
  );
}

interface S3Props extends PlaceProps {
  provider: Provider;
  onProvider: (p: Provider) => void;
  /** the key ID and the secret key stay editable on a stored copy; only a save locks them */
  saving: boolean;
  secret: string;
  onSecret: (secret: string) => void;
  isNew: boolean;
}

/** A bucket of an S3 storage: the provider's place and the access keys. */
export function S3Place({ copy, set, locked, provider, onProvider, saving, secret, onSecret, isNew }: S3Props) {
  // one text field of the place, locked like the others
  const placeInput = (k: 'bucket' | 'endpoint' | 'region' | 'prefix', placeholder?: string) => (p: object) => (
    <input
      {...p}
      {...TEXT_INPUT}
      value={copy[k]}
      placeholder={locked ? undefined : placeholder}
      disabled={locked}
      onInput={(e) => set(k, e.currentTarget.value)}
    />
  );
  return (
    <section class="form-section">
      <p class="muted copy-hint">{t('copies.s3Hint')}</p>
      <div class="field-row">
        <Field label={t('copies.provider')} class="grow">
          {(p) => (
            <select {...p} value={provider} disabled={locked} onChange={(e) => onProvider(e.currentTarget.value as Provider)}>
              <option value="yandex">{t('copies.providerYandex')}</option>
              <option value="other">{t('copies.providerOther')}</option>
            </select>
          )}
        </Field>
        <Field label={t('copies.bucket')} mono class="grow">
          {placeInput('bucket')}
        </Field>
      </div>
      {provider === 'other' && (
        <div class="field-row">
          <Field label={t('copies.endpoint')} mono class="grow">
            {placeInput('endpoint', 'https://s3.example.com')}
          </Field>
          <Field label={t('copies.region')} mono class="copy-region">
            {placeInput('region', 'us-east-1')}
          </Field>
        </div>
      )}
      <Field label={t('copies.prefix')} mono>
        {placeInput('prefix', 'quorvel')}
      </Field>
      <div class="field-row">
        <Field label={t('copies.keyId')} mono class="grow">
          {(p) => (
            <input {...p} {...TEXT_INPUT} value={copy.keyId} disabled={saving} onInput={(e) => set('keyId', e.currentTarget.value)} />
          )}
        </Field>
        <Field label={t('copies.secret')} mono class="grow">
          {(p) => (
            <SecretInput
              {...p}
              value={secret}
              placeholder={isNew ? undefined : t('copies.secretKeep')}
              disabled={saving}
              onInput={(e) => onSecret(e.currentTarget.value)}
            />
          )}
        </Field>
      </div>
      <p class="hint-line">
        <Icon name="lock" size={14} />
        <span>{t('copies.secretHint')}</span>
      </p>
    </section>
  );
}
