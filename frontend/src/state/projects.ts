// The shared run state: the projects, which of them run, their progress and
// log lines, and the next scheduled runs. Started once with the shell; the
// Projects and Snapshots pages and the navigation read it.

import { api, on } from '../bridge/api';
import type { LogLine, NextRuns, Project, RunProgress, RunState } from '../bridge/types';
import { t } from '../i18n/i18n';
import { Changes, mergeList } from './changes';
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
  /** per project: the run whose lines are shown; a line or progress of another run begins a new log */
  runIds: Record<string, number>;
  nextRuns: NextRuns;
  /** per project: how many events have changed it, so late answers can tell */
  marks: Record<string, Mark>;
}

/**
 * Counters per project: log lines received, run events (progress, done),
 * finished runs, and starts made here (each start begins a new log).
 */
export interface Mark {
  lines: number;
  run: number;
  epoch: number;
}

const NO_MARK: Mark = { lines: 0, run: 0, epoch: 0 };

export const emptyRuns: RunsState = {
  list: [],
  loaded: false,
  running: {},
  progress: {},
  lines: {},
  runIds: {},
  nextRuns: {},
  marks: {},
};

export const runs = createStore<RunsState>(emptyRuns);

export function anyRunning(s: RunsState): boolean {
  return Object.values(s.running).some(Boolean);
}

export function markOf(s: RunsState, id: string): Mark {
  return s.marks[id] ?? NO_MARK;
}

function bumped(s: RunsState, id: string, field: keyof Mark): Record<string, Mark> {
  const m = markOf(s, id);
  return { ...s.marks, [id]: { ...m, [field]: m[field] + 1 } };
}

function lastLines(lines: LogLine[]): LogLine[] {
  return lines.length > MAX_LINES ? lines.slice(lines.length - MAX_LINES) : lines;
}

/** A record with the key set to the value, or without the key for undefined. */
function withKey<T>(rec: Record<string, T>, id: string, value: T | undefined): Record<string, T> {
  const out = { ...rec };
  if (value === undefined) delete out[id];
  else out[id] = value;
  return out;
}

/**
 * The log of the event's run: the shown lines while they are of that run, else an empty log for
 * it. So a run started anywhere (here, in another window, by the schedule, the tray or "Back up
 * all") shows its own lines only.
 */
function logOf(s: RunsState, id: string, runId: number): Pick<RunsState, 'lines' | 'runIds'> {
  if (s.runIds[id] === runId) return s;
  return { lines: { ...s.lines, [id]: [] }, runIds: { ...s.runIds, [id]: runId } };
}

export function withLine(s: RunsState, line: LogLine): RunsState {
  const log = logOf(s, line.projectId, line.runId);
  const old = log.lines[line.projectId] ?? [];
  const lines = old.length >= MAX_LINES ? [...old.slice(old.length - MAX_LINES + 1), line] : [...old, line];
  return {
    ...s,
    lines: { ...log.lines, [line.projectId]: lines },
    runIds: log.runIds,
    marks: bumped(s, line.projectId, 'lines'),
  };
}

/** A progress report marks its project running, except the final one. */
export function withProgress(s: RunsState, p: RunProgress): RunsState {
  return {
    ...s,
    ...logOf(s, p.projectId, p.runId),
    progress: { ...s.progress, [p.projectId]: p },
    running: { ...s.running, [p.projectId]: p.phase !== 'done' },
    marks: bumped(s, p.projectId, 'run'),
  };
}

/** A finished run: the project with its new last run replaces the old record. */
export function withDone(s: RunsState, project: Project): RunsState {
  const known = s.list.some((p) => p.id === project.id);
  return {
    ...s,
    list: known ? s.list.map((p) => (p.id === project.id ? project : p)) : s.list,
    running: { ...s.running, [project.id]: false },
    marks: bumped(s, project.id, 'run'),
  };
}

/** What a start changes on a card, kept so that a refused start can put it back. */
export interface RunSlice {
  lines: LogLine[] | undefined;
  runId: number | undefined;
  progress: RunProgress | undefined;
  running: boolean | undefined;
}

export function sliceOf(s: RunsState, id: string): RunSlice {
  return { lines: s.lines[id], runId: s.runIds[id], progress: s.progress[id], running: s.running[id] };
}

/** A start shows at once: an empty log that the new run's first event takes, "connecting", running. */
export function withStarting(s: RunsState, id: string): RunsState {
  return {
    ...s,
    lines: { ...s.lines, [id]: [] },
    runIds: withKey(s.runIds, id, undefined),
    progress: { ...s.progress, [id]: { projectId: id, phase: 'connect', done: 0, total: 0, runId: 0 } },
    running: { ...s.running, [id]: true },
    marks: bumped(s, id, 'epoch'),
  };
}

/**
 * A start the backend refused: no run of ours began, so the card goes back to
 * what it showed before. Events that arrived meanwhile belong to a run that was
 * already under way (or began elsewhere): their lines follow the old ones when
 * they are of the same run, else they are the log; their progress and running
 * mark stay.
 */
export function withStartFailed(s: RunsState, id: string, before: RunSlice, mark: Mark): RunsState {
  const m = markOf(s, id);
  if (m.epoch !== mark.epoch) return s;
  const arrived = m.lines - mark.lines;
  const current = s.lines[id] ?? [];
  const newer = arrived > 0 ? current.slice(Math.max(0, current.length - arrived)) : [];
  const sameRun = newer.length === 0 || newer[0].runId === before.runId;
  const older = sameRun ? (before.lines ?? []) : [];
  const lines = newer.length || before.lines ? lastLines([...older, ...newer]) : undefined;
  const runId = sameRun ? before.runId : newer[0].runId;
  const restored = { ...s, lines: withKey(s.lines, id, lines), runIds: withKey(s.runIds, id, runId) };
  if (m.run !== mark.run) return restored;
  return {
    ...restored,
    progress: withKey(s.progress, id, before.progress),
    running: withKey(s.running, id, before.running),
  };
}

const sameLine = (a: LogLine, b: LogLine) => a.time === b.time && a.level === b.level && a.text === b.text;

/** The answer's lines followed by the newer ones it does not hold yet (they may overlap at the seam). */
export function joinLines(answer: LogLine[], newer: LogLine[]): LogLine[] {
  for (let k = Math.min(answer.length, newer.length); k > 0; k--) {
    let fits = true;
    for (let i = 0; i < k && fits; i++) fits = sameLine(answer[answer.length - k + i], newer[i]);
    if (fits) return lastLines([...answer, ...newer.slice(k)]);
  }
  return lastLines([...answer, ...newer]);
}

/**
 * A `State` answer, asked at `mark`: it is applied only for what no event has
 * changed since. Lines received meanwhile are joined to the answer's when they
 * are of its run, replace them when they are of a later run (run numbers rise),
 * and are dropped when they are of an earlier one; a run event meanwhile is
 * newer than the answer's running flag and progress; a start made here
 * meanwhile makes the whole answer stale.
 */
export function withState(s: RunsState, id: string, answer: RunState, mark: Mark): RunsState {
  const m = markOf(s, id);
  if (m.epoch !== mark.epoch) return s;
  const given = answer.lines ?? [];
  const answerRun = answer.progress?.runId || given[given.length - 1]?.runId || 0;
  const arrived = m.lines - mark.lines;
  const current = s.lines[id] ?? [];
  const newer = arrived > 0 ? current.slice(Math.max(0, current.length - arrived)) : [];
  const lastRun = newer.length ? newer[newer.length - 1].runId : answerRun;
  const lines =
    lastRun > answerRun
      ? lastLines(newer.filter((l) => l.runId === lastRun))
      : joinLines(given, newer.filter((l) => l.runId === answerRun));
  const runId = Math.max(lastRun, answerRun);
  const next = { ...s, lines: { ...s.lines, [id]: lines }, runIds: runId ? { ...s.runIds, [id]: runId } : withKey(s.runIds, id, undefined) };
  if (m.run !== mark.run) return next;
  return {
    ...next,
    running: { ...s.running, [id]: answer.running },
    progress: answer.running && answer.progress ? { ...s.progress, [id]: answer.progress } : s.progress,
  };
}

/** A project saved here replaces its old record or joins the list. */
export function withSaved(s: RunsState, project: Project): RunsState {
  const known = s.list.some((p) => p.id === project.id);
  return { ...s, list: known ? s.list.map((p) => (p.id === project.id ? project : p)) : [...s.list, project] };
}

export function withDeleted(s: RunsState, id: string): RunsState {
  return { ...s, list: s.list.filter((p) => p.id !== id) };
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

/** Project records changed by events or here, so that a late `List` answer does not undo them. */
const changes = new Changes<Project>();
let listing: Promise<void> | null = null;

/** Loads the projects; a load already on its way is shared. An error gives a notice. */
export function loadProjects(): Promise<void> {
  listing ??= (async () => {
    const mark = changes.mark();
    try {
      const answer = (await api.ProjectService.List()) ?? [];
      runs.update((s) => ({ ...s, list: mergeList(answer, s.list, changes.since(mark)) }));
    } catch (e) {
      notifyError(e);
    }
    runs.update((s) => (s.loaded ? s : { ...s, loaded: true }));
    listing = null;
  })();
  return listing;
}

/** Reloads the next scheduled runs; a failure leaves them as they were. */
export async function loadNextRuns(): Promise<void> {
  try {
    const next = (await api.AutomationService.NextRuns()) ?? {};
    runs.update((s) => ({ ...s, nextRuns: next }));
  } catch {
    // the schedule line simply stays as it was
  }
}

const starting = new Set<string>();

/**
 * Starts a backup: the card shows the new run at once. The run's end comes
 * through its events; a refused start puts the card back as it was.
 */
export async function startRun(id: string): Promise<void> {
  if (starting.has(id)) return;
  starting.add(id);
  const before = sliceOf(runs.get(), id);
  runs.update((s) => withStarting(s, id));
  const mark = markOf(runs.get(), id);
  try {
    await api.ProjectService.Start(id);
  } catch (e) {
    runs.update((s) => withStartFailed(s, id, before, mark));
    notifyError(e);
  } finally {
    starting.delete(id);
  }
}

/** Asks the run to stop; it ends through its "backup:done" event. */
export async function stopRun(id: string): Promise<void> {
  try {
    await api.ProjectService.Cancel(id);
  } catch (e) {
    notifyError(e);
  }
}

/** Loads a project's lines, running flag and progress from the backend. */
export async function loadRunState(id: string): Promise<void> {
  const mark = markOf(runs.get(), id);
  try {
    const answer = await api.ProjectService.State(id);
    runs.update((s) => withState(s, id, answer, mark));
  } catch (e) {
    notifyError(e);
  }
}

export function putProject(project: Project): void {
  changes.note(project.id, project);
  runs.update((s) => withSaved(s, project));
}

export function dropProject(id: string): void {
  changes.note(id, null);
  runs.update((s) => withDeleted(s, id));
}

/** Subscribes to the run events and loads the projects; returns the stop function. */
export function startProjects(): () => void {
  // Run events heard from now on are newer than the answer of `Running`.
  const before = runs.get().marks;
  const offs = [
    on('backup:log', (line) => runs.update((s) => withLine(s, line))),
    on('backup:progress', (p) => runs.update((s) => withProgress(s, p))),
    on('backup:done', ({ runId: _, ...project }) => {
      changes.note(project.id, project);
      runs.update((s) => withDone(s, project));
      void loadNextRuns();
      doneNotice(project);
    }),
  ];
  const timer = setInterval(() => void loadNextRuns(), NEXT_RUNS_MS);

  void (async () => {
    await loadProjects();
    await loadNextRuns();
    try {
      const ids = (await api.ProjectService.Running()) ?? [];
      runs.update((s) => {
        const running = { ...s.running };
        for (const id of ids) if (markOf(s, id).run === (before[id] ?? NO_MARK).run) running[id] = true;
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
