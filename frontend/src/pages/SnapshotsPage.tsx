import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../bridge/api';
import type { CopyTarget, SnapshotInfo } from '../bridge/types';
import { dateTime, errText, relTime, size } from '../i18n/format';
import { t } from '../i18n/i18n';
import { loadProjects, runs } from '../state/projects';
import { useStore } from '../state/store';
import { Avatar } from '../ui/Avatar';
import { EmptyState } from '../ui/EmptyState';
import { Icon } from '../ui/Icon';
import { useNow } from '../ui/now';
import { PageHeader } from '../ui/PageHeader';
import { PagedCards, usePaged } from '../ui/Paged';
import { byName } from './projects/rules';
import { RestoreDialog } from './snapshots/RestoreDialog';
import { latestOnly, loadKey, shownProject } from './snapshots/rules';
import './snapshots/snapshots.css';
import { useAlive } from '../ui/alive';

interface Listing {
  key: string;
  list: SnapshotInfo[];
  error: string | null;
  done: boolean;
}

const NONE: Listing = { key: '', list: [], error: null, done: false };

export function SnapshotsPage() {
  const s = useStore(runs);
  const now = useNow();
  const [chosen, setChosen] = useState<string | null>(null);
  const [source, setSource] = useState('');
  const [copies, setCopies] = useState<CopyTarget[]>([]);
  const [listing, setListing] = useState<Listing>(NONE);
  const [loading, setLoading] = useState(false);
  const [restoring, setRestoring] = useState<SnapshotInfo | null>(null);
  // Only the latest load's answer is shown; one for an earlier project or source is dropped.
  const gate = useRef(latestOnly()).current;
  const alive = useAlive();

  useEffect(() => {
    void loadProjects();
    api.ArchiveService.Copies().then(
      (list) => alive.current && setCopies(list ?? []),
      () => {},
    );
  }, []);

  const project = shownProject(s.list, chosen);
  const pid = project?.id ?? '';
  // An agency keeps hundreds of projects: the list draws a page of them, and always the shown one.
  const ordered = byName(s.list);
  const paged = usePaged(ordered, null, undefined, project ? ordered.indexOf(project) : -1);
  // A copy that was removed meanwhile is no longer offered; the main archive takes its place.
  const src = source && copies.some((c) => c.id === source) ? source : '';
  const lastSnapshot = project?.lastRun?.snapshotId ?? '';

  const load = async () => {
    if (!pid) return;
    const key = loadKey(pid, src);
    const ticket = gate.take();
    const wanted = () => alive.current && gate.wanted(ticket);
    setLoading(true);
    try {
      const list = (await api.ArchiveService.Snapshots(src, pid)) ?? [];
      if (wanted()) setListing({ key, list, error: null, done: true });
    } catch (e) {
      if (wanted()) setListing({ key, list: [], error: errText(e), done: true });
    } finally {
      if (wanted()) setLoading(false);
    }
  };

  useEffect(() => {
    void load();
  }, [pid, src, lastSnapshot]);

  let body;
  if (!s.loaded) {
    body = <p class="muted">{t('common.loading')}</p>;
  } else if (!project) {
    body = <EmptyState icon="archive" title={t('snapshots.noProjects')} />;
  } else {
    const shown = listing.key === loadKey(pid, src) ? listing : NONE;
    body = (
      <div class="snap-layout">
        <nav class="snap-projects" aria-label={t('snapshots.title')}>
          <PagedCards class="snap-project-list" left={paged.left} more={paged.more}>
            {paged.shown.map((p) => (
              <button
                type="button"
                key={p.id}
                class={`snap-project${p.id === pid ? ' active' : ''}`}
                aria-current={p.id === pid ? 'true' : undefined}
                title={p.name}
                onClick={() => setChosen(p.id)}
              >
                <Avatar name={p.name} color={p.color} size={28} />
                <span class="snap-project-name">{p.name}</span>
              </button>
            ))}
          </PagedCards>
        </nav>
        <section class="snap-main">
          <div class="snap-head">
            <div class="snap-head-title">
              <h2 title={project.name}>{project.name}</h2>
              {shown.done && !shown.error && <span class="muted snap-count">{t('snapshots.count', { n: shown.list.length })}</span>}
            </div>
            {copies.length > 0 && (
              <label class="snap-source">
                <span>{t('snapshots.source')}</span>
                <select value={src} onChange={(e) => setSource(e.currentTarget.value)}>
                  <option value="">{t('snapshots.primary')}</option>
                  {copies.map((c) => (
                    <option key={c.id} value={c.id}>
                      {t('snapshots.copyOption', { name: c.name })}
                    </option>
                  ))}
                </select>
              </label>
            )}
            <button
              type="button"
              class="icon-btn"
              title={t('snapshots.refresh')}
              aria-label={t('snapshots.refresh')}
              disabled={loading}
              onClick={() => void load()}
            >
              <Icon name="refresh" class={loading ? 'spinner' : undefined} />
            </button>
          </div>
          {shown.error ? (
            <p class="snap-error selectable" role="alert">
              {shown.error}
            </p>
          ) : shown.done && shown.list.length === 0 ? (
            <EmptyState icon="archive" title={t('snapshots.emptyTitle')} text={t('snapshots.emptyText')} />
          ) : !shown.done ? (
            <p class="muted">{t('common.loading')}</p>
          ) : (
            <ul class="snap-list">
              {shown.list.map((snap, i) => (
                <SnapshotRow key={snap.id} snap={snap} latest={i === 0} now={now} onRestore={() => setRestoring(snap)} />
              ))}
            </ul>
          )}
        </section>
      </div>
    );
  }

  return (
    <div class="page">
      <PageHeader title={t('snapshots.title')} />
      <div class="page-body">{body}</div>
      {restoring && project && (
        <RestoreDialog project={project} snapshot={restoring} source={src} onClose={() => setRestoring(null)} />
      )}
    </div>
  );
}

function SnapshotRow({ snap, latest, now, onRestore }: { snap: SnapshotInfo; latest: boolean; now: number; onRestore: () => void }) {
  return (
    <li class="snap-row">
      <div class="snap-when">
        <div class="snap-date">
          {dateTime(snap.time)}
          {latest && <span class="snap-tag">{t('snapshots.latest')}</span>}
        </div>
        <div class="snap-meta muted">
          {relTime(snap.time, now)} · {t('project.files', { n: snap.files })} · {size(snap.size)} ·{' '}
          <span class="mono">{snap.shortId}</span>
        </div>
      </div>
      <div class="snap-delta">
        <div>{t('snapshots.added', { size: size(snap.added) })}</div>
        <div class="muted">{t('snapshots.changes', { new: snap.new, changed: snap.changed })}</div>
      </div>
      <button type="button" class="btn" onClick={onRestore}>
        <Icon name="restore" size={15} />
        {t('snapshots.restore')}
      </button>
    </li>
  );
}
