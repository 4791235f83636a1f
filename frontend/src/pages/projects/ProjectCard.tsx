import type { Project, RunProgress, RunStatus } from '../../bridge/types';
import { relTime, size } from '../../i18n/format';
import { t } from '../../i18n/i18n';
import { startRun, stopRun } from '../../state/projects';
import { Avatar } from '../../ui/Avatar';
import { Card } from '../../ui/Card';
import { Icon } from '../../ui/Icon';
import { StatusBadge, type BadgeTone } from '../../ui/StatusBadge';
import { openWorkingCopy } from './actions';
import { nextRunLine } from './rules';
import { RunProgressView } from './RunProgress';

const TONES: Record<RunStatus, BadgeTone> = { ok: 'ok', warning: 'warn', error: 'error', canceled: 'neutral' };

interface Props {
  project: Project;
  serverName: string | undefined;
  running: boolean;
  progress: RunProgress | undefined;
  next: string | undefined;
  now: number;
  onOpen: () => void;
  onLog: () => void;
}

/** "1,204 files · 85 MB · database 12 MB" */
function summary(p: Project): string {
  const run = p.lastRun!;
  const parts = [t('project.files', { n: run.files }), size(run.size)];
  if (run.dbName) parts.push(t('project.db', { size: size(run.dbSize) }));
  return parts.join(' · ');
}

export function ProjectCard({ project: p, serverName, running, progress, next, now, onOpen, onLog }: Props) {
  const run = p.lastRun;
  const sched = nextRunLine(next, now);
  return (
    <Card label={p.name} onOpen={onOpen} class={running ? 'running' : undefined}>
      <div class="card-head">
        <Avatar name={p.name} color={p.color} />
        <div class="card-title">
          <h3 class="card-name">{p.name}</h3>
          <p class="card-sub">
            <Icon name="server" size={13} />
            <span>{serverName ?? '—'}</span>
            <span aria-hidden="true"> · </span>
            <span class="mono selectable">{p.root}</span>
          </p>
        </div>
      </div>
      <div class="card-state">
        {running ? (
          <RunProgressView progress={progress} />
        ) : run ? (
          <>
            <StatusBadge tone={TONES[run.status] ?? 'neutral'} text={t(`project.run.${run.status}`)} />
            <span class="faint">{relTime(run.finished, now)}</span>
          </>
        ) : (
          <span class="muted">{t('project.never')}</span>
        )}
      </div>
      {!running && run?.status === 'error' && run.message && <p class="card-msg text-error selectable">{run.message}</p>}
      {!running && (run?.status === 'ok' || run?.status === 'warning') && <p class="card-msg muted">{summary(p)}</p>}
      <p class={sched.off ? 'next-run faint' : 'next-run muted'}>
        <Icon name="clock" size={14} />
        <span>{sched.text}</span>
      </p>
      <div class="card-actions">
        {running ? (
          <button type="button" class="btn danger small" onClick={() => void stopRun(p.id)}>
            <Icon name="stop" size={14} />
            {t('project.stop')}
          </button>
        ) : (
          <button type="button" class="btn primary small" onClick={() => void startRun(p.id)}>
            <Icon name="play" size={14} />
            {t('project.backup')}
          </button>
        )}
        <span class="spacer" />
        <button type="button" class="icon-btn" onClick={onLog} aria-label={t('project.log')} title={t('project.log')}>
          <Icon name="log" />
        </button>
        <button
          type="button"
          class="icon-btn"
          onClick={() => openWorkingCopy(p.id)}
          aria-label={t('project.openFolder')}
          title={t('project.openFolder')}
        >
          <Icon name="folder" />
        </button>
      </div>
    </Card>
  );
}
