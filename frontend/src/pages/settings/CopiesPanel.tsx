import { useRef, useState } from 'preact/hooks';
import { api } from '../../bridge/api';
import type { CopyTarget, Server } from '../../bridge/types';
import { errText, relTime } from '../../i18n/format';
import { t } from '../../i18n/i18n';
import { notify, notifyError } from '../../state/notices';
import { Icon, Spinner } from '../../ui/Icon';
import { useNow } from '../../ui/now';
import { Panel } from '../../ui/Panel';
import { useAlive } from './alive';
import { KIND_ICON, locationText, statusTone, syncAfterSave } from './copies';
import { CopyDialog } from './CopyDialog';
import './copies.css';

interface Props {
  copies: CopyTarget[];
  servers: Server[];
  /** copying needs the main archive */
  archiveExists: boolean;
  /** the page reads the list again (only the answer to its last read is shown); a failure is thrown */
  reload: () => Promise<void>;
}

const TONE_CLASS = { ok: 'text-ok', warn: 'text-warn', error: 'text-error', none: 'faint' } as const;

/** The second copies of the archive: one row per place, its state and actions, and the edit dialog. */
export function CopiesPanel({ copies, servers, archiveExists, reload: readAgain }: Props) {
  const alive = useAlive();
  const now = useNow();
  // copies being updated or removed: the ref guards, the state draws
  const working = useRef(new Set<string>());
  const [syncing, setSyncing] = useState<ReadonlySet<string>>(new Set());
  const [removing, setRemoving] = useState<ReadonlySet<string>>(new Set());
  // the dialog: closed, a new copy (null) or a stored one
  const [editing, setEditing] = useState<CopyTarget | null | undefined>(undefined);
  const [asking, setAsking] = useState<string | null>(null);
  const reload = async () => {
    try {
      await readAgain();
    } catch (e) {
      notifyError(e);
    }
  };

  const mark = (set: typeof setSyncing, id: string, on: boolean) => {
    if (on) working.current.add(id);
    else working.current.delete(id);
    if (!alive.current) return;
    set((s) => {
      const next = new Set(s);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });
  };

  const sync = async (id: string) => {
    if (working.current.has(id)) return;
    mark(setSyncing, id, true);
    try {
      const done = await api.ArchiveService.SyncCopy(id);
      // "warning" is no failure: the main archive is not there yet, and the copy waits for it
      if (done.status?.status === 'warning') notify('info', errText(done.status.message));
      else notify('success', t('copies.synced', { name: done.name }));
    } catch (e) {
      notifyError(e);
    } finally {
      mark(setSyncing, id, false);
      await reload();
    }
  };

  const remove = async (id: string) => {
    setAsking(null);
    if (working.current.has(id)) return;
    mark(setRemoving, id, true);
    try {
      await api.ArchiveService.DeleteCopy(id);
    } catch (e) {
      notifyError(e);
    } finally {
      mark(setRemoving, id, false);
      await reload();
    }
  };

  const saved = async (copy: CopyTarget) => {
    setEditing(undefined);
    await reload();
    if (syncAfterSave(copy)) await sync(copy.id);
  };

  return (
    <Panel icon="cloud" title={t('copies.title')} text={t('copies.text')}>
      <div class="stack" data-testid="copies">
        {copies.length === 0 ? (
          <p class="warn-line" data-testid="copies-empty">
            {t('copies.empty')}
          </p>
        ) : (
          <ul class="copy-list">
            {copies.map((c) => {
              const busy = syncing.has(c.id);
              const gone = removing.has(c.id);
              const tone = statusTone(c);
              return (
                <li key={c.id} class="copy-row" data-copy={c.id}>
                  <span class="copy-icon">
                    <Icon name={KIND_ICON[c.kind] ?? 'archive'} size={18} />
                  </span>
                  <div class="copy-main">
                    <div class="copy-name">
                      <span class="copy-title selectable">{c.name}</span>
                      {!c.enabled && <span class="badge">{t('copies.paused')}</span>}
                    </div>
                    <div class="mono copy-where selectable">{locationText(c, servers)}</div>
                    <div class={`copy-state ${busy ? 'muted' : TONE_CLASS[tone]}`} data-testid="copy-state">
                      {busy ? (
                        <>
                          <Spinner size={14} />
                          <span>{t('copies.syncing')}</span>
                        </>
                      ) : !c.status ? (
                        <span>{t('copies.never')}</span>
                      ) : c.status.status === 'ok' ? (
                        <>
                          <Icon name="check" size={14} />
                          <span>{t('copies.okWhen', { when: relTime(c.status.at, now) })}</span>
                        </>
                      ) : c.status.status === 'warning' ? (
                        // not a failure: the copy waits for the main archive
                        <>
                          <Icon name="alert" size={14} />
                          <span class="selectable">{errText(c.status.message)}</span>
                        </>
                      ) : (
                        <span class="selectable">
                          {t('copies.errWhen', { when: relTime(c.status.at, now) })}: {c.status.message}
                        </span>
                      )}
                    </div>
                  </div>
                  {asking === c.id ? (
                    <div class="confirm copy-confirm" role="group" aria-label={t('copies.deleteConfirm')}>
                      <span class="confirm-q">{t('copies.deleteConfirm')}</span>
                      <button type="button" class="btn danger small" onClick={() => void remove(c.id)}>
                        {t('copies.delete')}
                      </button>
                      <button type="button" class="btn ghost small" onClick={() => setAsking(null)}>
                        {t('common.no')}
                      </button>
                    </div>
                  ) : (
                    <div class="copy-actions">
                      <button
                        type="button"
                        class="btn small"
                        disabled={busy || gone || !archiveExists}
                        onClick={() => void sync(c.id)}
                      >
                        <Icon name="refresh" size={14} />
                        {t('copies.sync')}
                      </button>
                      <button
                        type="button"
                        class="icon-btn"
                        disabled={busy || gone}
                        aria-label={t('copies.edit')}
                        title={t('copies.edit')}
                        onClick={() => setEditing(c)}
                      >
                        <Icon name="pencil" size={17} />
                      </button>
                      <button
                        type="button"
                        class="icon-btn danger-hover"
                        disabled={busy || gone}
                        aria-label={t('copies.delete')}
                        title={t('copies.delete')}
                        onClick={() => setAsking(c.id)}
                      >
                        <Icon name="trash" size={17} />
                      </button>
                    </div>
                  )}
                </li>
              );
            })}
          </ul>
        )}
        <div class="btn-row">
          <button type="button" class="btn" onClick={() => setEditing(null)}>
            <Icon name="plus" size={16} />
            {t('copies.add')}
          </button>
          {copies.length > 0 && <span class="muted copy-restore-hint">{t('copies.restoreHint')}</span>}
        </div>
      </div>
      {editing !== undefined && (
        <CopyDialog
          key={editing?.id ?? 'new'}
          start={editing}
          servers={servers}
          onClose={() => setEditing(undefined)}
          onSaved={(c) => void saved(c)}
        />
      )}
    </Panel>
  );
}
