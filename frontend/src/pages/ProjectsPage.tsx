import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api } from '../bridge/api';
import type { Project } from '../bridge/types';
import { t } from '../i18n/i18n';
import { go, logRequest } from '../state/nav';
import { notifyError } from '../state/notices';
import { loadNextRuns, loadProjects, runs } from '../state/projects';
import { loadServers, servers } from '../state/servers';
import { useStore } from '../state/store';
import { EmptyState } from '../ui/EmptyState';
import { Icon } from '../ui/Icon';
import { useNow } from '../ui/now';
import { PagedCards, usePaged } from '../ui/Paged';
import { PageHeader } from '../ui/PageHeader';
import { randomColor } from '../ui/palette';
import { SearchField } from '../ui/SearchField';
import { LogDialog } from './projects/LogDialog';
import { ProjectCard } from './projects/ProjectCard';
import { ProjectDrawer } from './projects/ProjectDrawer';
import { byName, matchProject, newProject } from './projects/rules';

/** What the drawer shows: a new project (its blank record) or a stored one by ID; one session per opening. */
type Open = { session: number; blank?: Project; id?: string } | null;

let sessions = 0;

export function ProjectsPage() {
  const s = useStore(runs);
  const sv = useStore(servers);
  const now = useNow();
  const [query, setQuery] = useState('');
  const [open, setOpen] = useState<Open>(null);
  const [logId, setLogId] = useState<string | null>(null);
  const backingUp = useRef(false);
  const wantedLog = useStore(logRequest);

  // A clicked desktop notification asks for a project's log.
  useEffect(() => {
    if (!wantedLog) return;
    setOpen(null);
    setLogId(wantedLog);
    logRequest.set(null);
  }, [wantedLog]);

  useEffect(() => {
    void loadServers();
    void loadProjects();
    void loadNextRuns();
  }, []);

  const names = useMemo(() => new Map(sv.list.map((x) => [x.id, x.name])), [sv.list]);
  const serverName = (id: string) => names.get(id);
  const matches = useMemo(
    () => byName(s.list.filter((p) => matchProject(p, names.get(p.serverId) ?? '', query))),
    [s.list, names, query],
  );
  const { shown, left, more } = usePaged(matches, query);
  const drawerStart = open?.id ? s.list.find((p) => p.id === open.id) : open?.blank;
  const logProject = logId ? s.list.find((p) => p.id === logId) : undefined;
  const create = () => setOpen({ session: ++sessions, blank: newProject(sv.list, randomColor()) });

  const backupAll = async () => {
    if (backingUp.current) return;
    backingUp.current = true;
    try {
      await api.AutomationService.BackupAll();
    } catch (e) {
      notifyError(e);
    } finally {
      backingUp.current = false;
    }
  };

  const newButton = (
    <button type="button" class="btn primary" onClick={create} disabled={sv.list.length === 0}>
      <Icon name="plus" size={16} />
      {t('projects.new')}
    </button>
  );

  let body;
  if (!s.loaded || !sv.loaded) {
    body = <p class="muted">{t('common.loading')}</p>;
  } else if (s.list.length === 0) {
    const names = sv.list.map((x) => x.name).join(', ');
    body = (
      <EmptyState
        icon="database"
        title={t('projects.emptyTitle')}
        text={
          <>
            {t('projects.emptyText')}
            <span class="empty-extra">{sv.list.length ? t('projects.serversReady', { names }) : t('projects.needServer')}</span>
          </>
        }
      >
        {sv.list.length ? (
          newButton
        ) : (
          <button type="button" class="btn primary" onClick={() => go('servers')}>
            <Icon name="server" size={16} />
            {t('projects.goServers')}
          </button>
        )}
      </EmptyState>
    );
  } else if (shown.length === 0) {
    body = <p class="muted">{t('common.nothingFound')}</p>;
  } else {
    body = (
      <PagedCards left={left} more={more}>
        {shown.map((p) => (
          <ProjectCard
            key={p.id}
            project={p}
            serverName={serverName(p.serverId)}
            running={!!s.running[p.id]}
            progress={s.progress[p.id]}
            next={s.nextRuns[p.id]}
            now={now}
            onOpen={() => setOpen({ session: ++sessions, id: p.id })}
            onLog={() => setLogId(p.id)}
          />
        ))}
      </PagedCards>
    );
  }

  return (
    <div class="page">
      <PageHeader title={t('projects.title')}>
        {s.list.length > 0 && <SearchField value={query} label={t('common.search')} onInput={setQuery} />}
        {s.list.length >= 2 && (
          <button type="button" class="btn" onClick={() => void backupAll()}>
            <Icon name="play" size={14} />
            {t('projects.backupAll')}
          </button>
        )}
        {newButton}
      </PageHeader>
      <div class="page-body">{body}</div>
      {drawerStart && <ProjectDrawer key={open?.session} start={drawerStart} servers={sv.list} onClose={() => setOpen(null)} />}
      {logProject && <LogDialog project={logProject} onClose={() => setLogId(null)} />}
    </div>
  );
}
