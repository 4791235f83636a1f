import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { api, on } from '../../bridge/api';
import { inWindow, openDialog } from '../../bridge/runtime';
import type { Node, Project, RestoreProgress, RestoreResult, SnapshotInfo } from '../../bridge/types';
import { dateTime, errText, size } from '../../i18n/format';
import { t } from '../../i18n/i18n';
import { notifyError } from '../../state/notices';
import { Dialog } from '../../ui/Dialog';
import { Field } from '../../ui/Field';
import { Icon, Spinner } from '../../ui/Icon';
import { ProgressBar } from '../../ui/ProgressBar';
import { crumbs, entryLabel, fraction, latestOnly, ownProgress, restoreArgs, visibleRange, whatLabel } from './rules';
import { useAlive } from '../../ui/alive';

interface Props {
  project: Project;
  snapshot: SnapshotInfo;
  /** the copy ID, or "" for the main archive */
  source: string;
  onClose: () => void;
}

/** Height of one listing row in pixels; the listing draws only the rows in view. */
export const ROW_HEIGHT = 34;
const LIST_HEIGHT = 272;

/** Browses one snapshot and restores all of it, a folder or one file into a new local folder. */
export function RestoreDialog({ project, snapshot, source, onClose }: Props) {
  const [dir, setDir] = useState('/');
  const [nodes, setNodes] = useState<Node[]>([]);
  const [listing, setListing] = useState(true);
  const [selected, setSelected] = useState<Node | null>(null);
  const [target, setTarget] = useState('');
  const [restoring, setRestoring] = useState(false);
  const [progress, setProgress] = useState<RestoreProgress | null>(null);
  const [result, setResult] = useState<RestoreResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [scrollTop, setScrollTop] = useState(0);
  // Only the listing of the folder browsed last is shown.
  const gate = useRef(latestOnly()).current;
  const typed = useRef(false);
  // the folder of this dialog's restore while it runs
  const inFlight = useRef<string | null>(null);
  const alive = useAlive();
  const listRef = useRef<HTMLDivElement>(null);
  const crumbsRef = useRef<HTMLDivElement>(null);
  // The row the keyboard moves to once it is drawn; a folder opened from the listing or the
  // crumbs hands the focus to its first row, since the control that opened it is gone.
  const focusRow = useRef(-1);
  const windowed = inWindow();

  const browse = async (to: string) => {
    const active = document.activeElement;
    if (active && (listRef.current?.contains(active) || crumbsRef.current?.contains(active))) focusRow.current = 0;
    const ticket = gate.take();
    const wanted = () => alive.current && gate.wanted(ticket);
    setDir(to);
    setSelected(null);
    setError(null);
    setNodes([]);
    setListing(true);
    setScrollTop(0);
    if (listRef.current) listRef.current.scrollTop = 0;
    try {
      const list = (await api.ArchiveService.Ls(source, snapshot.id, to)) ?? [];
      if (wanted()) setNodes(list);
    } catch (e) {
      if (wanted()) setError(errText(e));
    } finally {
      if (wanted()) setListing(false);
    }
  };

  useEffect(() => {
    void browse('/');
    api.ArchiveService.DefaultRestoreDir(project.id, snapshot.time).then(
      (d) => {
        if (alive.current && !typed.current) setTarget(d);
      },
      () => {},
    );
    const off = on('restore:progress', (p) => {
      if (alive.current && ownProgress(p, inFlight.current)) setProgress(p);
    });
    return off;
  }, []);

  const type = (value: string) => {
    typed.current = true;
    setTarget(value);
  };

  const choose = async () => {
    try {
      const picked = await openDialog({
        title: t('restore.pickTarget'),
        files: false,
        folders: true,
        createFolders: true,
        showHidden: false,
      });
      if (picked && alive.current) type(picked);
    } catch (e) {
      notifyError(e);
    }
  };

  const run = async () => {
    if (inFlight.current !== null || !target.trim()) return;
    const into = target;
    inFlight.current = into;
    setRestoring(true);
    setError(null);
    setProgress(null);
    const { path, isFolder } = restoreArgs(dir, selected);
    try {
      const done = await api.ArchiveService.Restore(source, snapshot.id, path, isFolder, into);
      if (alive.current) setResult(done);
    } catch (e) {
      if (alive.current) setError(errText(e));
    } finally {
      inFlight.current = null;
      if (alive.current) setRestoring(false);
    }
  };

  const open = () => {
    if (result) api.ArchiveService.OpenPath(result.target).catch(notifyError);
  };

  const pick = (n: Node) => {
    if (n.type === 'dir') void browse(n.path);
    else setSelected((cur) => (cur?.path === n.path ? null : n));
  };

  const [first, last] = visibleRange(nodes.length, ROW_HEIGHT, scrollTop, LIST_HEIGHT);

  useLayoutEffect(() => {
    if (focusRow.current < 0 || listing) return;
    const at = focusRow.current;
    focusRow.current = -1;
    const row = listRef.current?.querySelector<HTMLElement>(`[data-row="${at}"]`);
    if (row) row.focus({ preventScroll: true });
    else [...(crumbsRef.current?.querySelectorAll<HTMLElement>('.crumb') ?? [])].at(-1)?.focus();
  });

  // Up, Down, Page Up, Page Down, Home and End move through the listing, also to rows not drawn yet.
  const rowKey = (e: KeyboardEvent) => {
    const at = Number((e.target as HTMLElement).dataset.row ?? -1);
    if (at < 0 || nodes.length === 0) return;
    const page = Math.floor(LIST_HEIGHT / ROW_HEIGHT) - 1;
    const moves: Record<string, number> = {
      ArrowDown: at + 1,
      ArrowUp: at - 1,
      PageDown: at + page,
      PageUp: at - page,
      Home: 0,
      End: nodes.length - 1,
    };
    if (!(e.key in moves)) return;
    e.preventDefault();
    const to = Math.max(0, Math.min(nodes.length - 1, moves[e.key]));
    const list = listRef.current;
    if (list) {
      const top = to * ROW_HEIGHT;
      let scroll = list.scrollTop;
      if (top < scroll) scroll = top;
      else if (top + ROW_HEIGHT > scroll + list.clientHeight) scroll = top + ROW_HEIGHT - list.clientHeight;
      list.scrollTop = scroll;
      setScrollTop(scroll);
    }
    focusRow.current = to;
    // A row already drawn takes the focus at once; another once the listing has drawn it.
    const row = list?.querySelector<HTMLElement>(`[data-row="${to}"]`);
    if (row) {
      focusRow.current = -1;
      row.focus({ preventScroll: true });
    }
  };
  const title = t('restore.title', { project: project.name, date: dateTime(snapshot.time) });

  const footer = result ? (
    <>
      <button type="button" class="btn" onClick={open}>
        <Icon name="folder" size={15} />
        {t('restore.open')}
      </button>
      <button type="button" class="btn primary" onClick={onClose}>
        {t('common.close')}
      </button>
    </>
  ) : (
    <>
      <button type="button" class="btn" disabled={restoring} onClick={onClose}>
        {t('common.cancel')}
      </button>
      <button type="button" class="btn primary" disabled={restoring || !target.trim()} onClick={() => void run()}>
        {restoring ? <Spinner size={15} /> : <Icon name="restore" size={15} />}
        {t(restoring ? 'restore.running' : 'restore.run')}
      </button>
    </>
  );

  return (
    <Dialog title={title} width={780} busy={restoring} onClose={onClose} footer={footer}>
      {result ? (
        <div class="restore-done">
          <Icon name="check-circle" size={28} />
          <div>
            <p class="restore-done-text">{t('restore.done', { n: result.files, size: size(result.bytes) })}</p>
            <p class="mono selectable restore-done-path">{result.target}</p>
          </div>
        </div>
      ) : (
        <div class="restore-body">
          <p class="muted restore-hint">{t('restore.hint')}</p>
          <div class="restore-crumbs" ref={crumbsRef}>
            <button type="button" class="crumb" disabled={restoring} onClick={() => void browse('/')}>
              <Icon name="archive" size={15} />
              {t('restore.whole')}
            </button>
            {crumbs(dir).map((c) => (
              <span class="crumb-part" key={c.path}>
                <Icon name="chevron" size={13} />
                <button type="button" class="crumb" disabled={restoring} onClick={() => void browse(c.path)}>
                  {c.name}
                </button>
              </span>
            ))}
          </div>
          <div
            class="restore-list"
            ref={listRef}
            style={{ height: `${LIST_HEIGHT}px` }}
            onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
          >
            {listing ? (
              <div class="restore-list-note">
                <Spinner size={20} />
              </div>
            ) : nodes.length === 0 ? (
              <div class="restore-list-note muted">{error ? '' : t('restore.emptyDir')}</div>
            ) : (
              <div class="restore-rows" style={{ height: `${nodes.length * ROW_HEIGHT}px` }} onKeyDown={rowKey}>
                {nodes.slice(first, last).map((n, i) => {
                  const isDir = n.type === 'dir';
                  const isSel = selected?.path === n.path;
                  return (
                    <button
                      type="button"
                      key={n.path}
                      class={`restore-row${isSel ? ' selected' : ''}`}
                      data-row={first + i}
                      style={{ top: `${(first + i) * ROW_HEIGHT}px` }}
                      aria-pressed={isDir ? undefined : isSel}
                      disabled={restoring}
                      onClick={() => pick(n)}
                    >
                      <Icon name={isDir ? 'folder' : 'file'} size={16} />
                      <span class="restore-name">{entryLabel(dir, n.name)}</span>
                      {!isDir && <span class="restore-size muted">{size(n.size)}</span>}
                      {isDir && <Icon name="chevron" size={14} />}
                    </button>
                  );
                })}
              </div>
            )}
          </div>
          <p class="restore-what">
            <span class="muted">{t('restore.what')}</span>{' '}
            <span class={selected || dir !== '/' ? 'mono selectable' : undefined}>{whatLabel(dir, selected)}</span>
          </p>
          <Field label={t('restore.target')} hint={t('restore.targetHint')} mono>
            {(p) => (
              <div class="field-row">
                <input
                  {...p}
                  class="grow"
                  type="text"
                  spellcheck={false}
                  autocomplete="off"
                  value={target}
                  disabled={restoring}
                  onInput={(e) => type(e.currentTarget.value)}
                />
                {windowed && (
                  <button type="button" class="btn" disabled={restoring} onClick={() => void choose()}>
                    {t('common.choose')}
                  </button>
                )}
              </div>
            )}
          </Field>
          {restoring && <ProgressBar fraction={fraction(progress)} label={t('restore.running')} />}
        </div>
      )}
      {error && (
        <p class="restore-error selectable" role="alert">
          {error}
        </p>
      )}
    </Dialog>
  );
}
