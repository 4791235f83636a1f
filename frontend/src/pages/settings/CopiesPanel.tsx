import { useRef, useState } from 'preact/hooks';
import { api } from '../../bridge/api';
import type { CopyTarget, Server } from '../../bridge/types';
import { errText, relTime } from '../../i18n/format';
import { t } from '../../i18n/i18n';
import { notify, notifyError } from '../../state/notices';
import { Icon, Spinner } from '../../ui/Icon';
import { useNow } from '../../ui/now';
import { Panel } from '../../ui/Panel';
import { useAlive } from '../../ui/alive';
import { ConfirmDelete } from '../../ui/ConfirmDelete';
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

  // One operation per copy at a time; the list is read again after it either way.
  const work = async (set: typeof setSyncing, id: string, operation: () => Promise<void>) => {
    if (working.current.has(id)) return;
    mark(set, id, true);
    try {
      await operation();
    } catch (e) {
      notifyError(e);
    } finally {
      mark(set, id, false);
      await reload();
    }
  };

  const sync = (id: string) =>
    work(setSyncing, id, async () => {
      const done = await api.ArchiveService.SyncCopy(id);
      // "warning" is no failure: the main archive is not there yet, and the copy waits for it
      if (done.status?.status === 'warning') notify('info', errText(done.status.message));
      else notify('success', t('copies.synced', { name: done.name }));
    });

  const remove = (id: string) => work(setRemoving, id, () => api.ArchiveService.DeleteCopy(id));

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
                  {/* while the question is asked it takes the actions' place on a line of its own */}
                  <div class={asking === c.id ? 'copy-actions asking' : 'copy-actions'}>
                    {asking !== c.id && (
                      <>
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
                      </>
                    )}
                    <ConfirmDelete
                      question={t('copies.deleteConfirm')}
                      label={t('copies.delete')}
                      confirmLabel={t('copies.delete')}
                      iconOnly
                      iconSize={17}
                      class="copy-confirm"
                      disabled={busy || gone}
                      onConfirm={() => void remove(c.id)}
                      onToggle={(on) => setAsking(on ? c.id : (a) => (a === c.id ? null : a))}
                    />
                  </div>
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
