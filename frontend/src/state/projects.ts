// The shared run state: the projects, which of them run, their progress and
// log lines, and the next scheduled runs. Started once with the shell; the
// Projects and Snapshots pages and the navigation read it.

import { api, on } from '../bridge/api';
import type { LogLine, NextRuns, Project, RunProgress } from '../bridge/types';
import { t } from '../i18n/i18n';
import { notify, notifyError } from './notices';
import { createStore } from './store';

/** Log lines kept per project; older ones are dropped first. */
export const MAX_LINES = 3000;

/** How often the next scheduled runs are refreshed. */
export const NEXT_RUNS_MS = 60_000;

export interface RunsState {
  list: Project[];
  loaded: boolean;
  running: Record<string, boolean>;
  progress: Record<string, RunProgress>;
  lines: Record<string, LogLine[]>;
  nextRuns: NextRuns;
}

export const emptyRuns: RunsState = {
  list: [],
  loaded: false,
  running: {},
  progress: {},
  lines: {},
  nextRuns: {},
};

export const runs = createStore<RunsState>(emptyRuns);

export function anyRunning(s: RunsState): boolean {
  return Object.values(s.running).some(Boolean);
}

export function withLine(s: RunsState, line: LogLine): RunsState {
  const old = s.lines[line.projectId] ?? [];
  const lines = old.length >= MAX_LINES ? [...old.slice(old.length - MAX_LINES + 1), line] : [...old, line];
  return { ...s, lines: { ...s.lines, [line.projectId]: lines } };
}

/** A progress report marks its project running, except the final one. */
export function withProgress(s: RunsState, p: RunProgress): RunsState {
  return {
    ...s,
    progress: { ...s.progress, [p.projectId]: p },
    running: { ...s.running, [p.projectId]: p.phase !== 'done' },
  };
}

/** A finished run: the project with its new last run replaces the old record. */
export function withDone(s: RunsState, project: Project): RunsState {
  const known = s.list.some((p) => p.id === project.id);
  return {
    ...s,
    list: known ? s.list.map((p) => (p.id === project.id ? project : p)) : s.list,
    running: { ...s.running, [project.id]: false },
  };
}

function doneNotice(project: Project): void {
  const name = project.name;
  const run = project.lastRun;
  switch (run?.status) {
    case 'ok':
      notify('success', t('projects.doneOk', { name }));
      break;
    case 'warning':
      notify('info', t('projects.doneWarn', { name }));
      break;
    case 'canceled':
      notify('info', t('projects.doneCanceled', { name }));
      break;
    default:
      notify('error', `${t('projects.doneErr', { name })}: ${run?.message ?? ''}`);
  }
}

async function loadNextRuns(): Promise<void> {
  try {
    const next = (await api.AutomationService.NextRuns()) ?? {};
    runs.update((s) => ({ ...s, nextRuns: next }));
  } catch {
    // the schedule line simply stays as it was
  }
}

/** Subscribes to the run events and loads the projects; returns the stop function. */
export function startProjects(): () => void {
  // Events that arrive while the loads are on their way are newer than the answers.
  const replaced = new Map<string, Project>();
  const ended = new Set<string>();
  const offs = [
    on('backup:log', (line) => runs.update((s) => withLine(s, line))),
    on('backup:progress', (p) => {
      if (p.phase === 'done') ended.add(p.projectId);
      else ended.delete(p.projectId);
      runs.update((s) => withProgress(s, p));
    }),
    on('backup:done', (project) => {
      replaced.set(project.id, project);
      ended.add(project.id);
      runs.update((s) => withDone(s, project));
      void loadNextRuns();
      doneNotice(project);
    }),
  ];
  const timer = setInterval(() => void loadNextRuns(), NEXT_RUNS_MS);

  void (async () => {
    try {
      const list = (await api.ProjectService.List()) ?? [];
      runs.update((s) => ({ ...s, list: list.map((p) => replaced.get(p.id) ?? p) }));
    } catch (e) {
      notifyError(e);
    }
    runs.update((s) => ({ ...s, loaded: true }));
    await loadNextRuns();
    try {
      const ids = (await api.ProjectService.Running()) ?? [];
      runs.update((s) => {
        const running = { ...s.running };
        for (const id of ids) if (!ended.has(id)) running[id] = true;
        return { ...s, running };
      });
    } catch {
      // not knowing which runs are under way only hides the spinner
    }
  })();

  return () => {
    clearInterval(timer);
    for (const off of offs) off();
  };
}
