// The shared run state: the projects, which of them run, their progress and
// log lines, and the next scheduled runs. Started once with the shell; the
// Projects and Snapshots pages and the navigation read it.

import { api, bridge, on } from '../bridge/api';
import type { LogLine, NextRuns, Numbered, Project, RunProgress, RunState } from '../bridge/types';
import { t } from '../i18n/i18n';
import { Changes, changed, later, mergeList, now, type Point } from './changes';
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
  /** per project: the number of its last run event (progress or done), so late answers can tell */
  runSeqs: Record<string, number>;
  /** per project: when a start was last made here (each start begins a new log) */
  starts: Record<string, Point>;
}

export const emptyRuns: RunsState = {
  list: [],
  loaded: false,
  running: {},
  progress: {},
  lines: {},
  runIds: {},
  nextRuns: {},
  runSeqs: {},
  starts: {},
};

export const runs = createStore<RunsState>(emptyRuns);

export function anyRunning(s: RunsState): boolean {
  return Object.values(s.running).some(Boolean);
}

/** Whether a run event (progress or done) of the project came after the point. */
function runEventSince(s: RunsState, id: string, point: Point): boolean {
  return (s.runSeqs[id] ?? 0) > point.seq;
}

/** The project's lines that came as events after the point. */
function linesSince(s: RunsState, id: string, point: Point): LogLine[] {
  return (s.lines[id] ?? []).filter((l) => (l.seq ?? 0) > point.seq);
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
  };
}

/** A progress report marks its project running, except the final one. */
export function withProgress(s: RunsState, p: RunProgress & Numbered): RunsState {
  return {
    ...s,
    ...logOf(s, p.projectId, p.runId),
    progress: { ...s.progress, [p.projectId]: p },
    running: { ...s.running, [p.projectId]: p.phase !== 'done' },
    runSeqs: { ...s.runSeqs, [p.projectId]: p.seq },
  };
}

/** A finished run (event number `seq`): the project with its new last run replaces the old record. */
export function withDone(s: RunsState, project: Project, seq: number): RunsState {
  const known = s.list.some((p) => p.id === project.id);
  return {
    ...s,
    list: known ? s.list.map((p) => (p.id === project.id ? project : p)) : s.list,
    running: { ...s.running, [project.id]: false },
    runSeqs: { ...s.runSeqs, [project.id]: seq },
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

/** A start made at `at` shows at once: an empty log that the new run's first event takes, "connecting", running. */
export function withStarting(s: RunsState, id: string, at: Point): RunsState {
  return {
    ...s,
    lines: { ...s.lines, [id]: [] },
    runIds: withKey(s.runIds, id, undefined),
    progress: { ...s.progress, [id]: { projectId: id, phase: 'connect', done: 0, total: 0, runId: 0 } },
    running: { ...s.running, [id]: true },
    starts: { ...s.starts, [id]: at },
  };
}

/**
 * A start the backend refused: no run of ours began, so the card goes back to
 * what it showed before. Events that arrived meanwhile belong to a run that was
 * already under way (or began elsewhere): their lines follow the old ones when
 * they are of the same run, else they are the log; their progress and running
 * mark stay.
 */
export function withStartFailed(s: RunsState, id: string, before: RunSlice, at: Point): RunsState {
  if (later(s.starts[id], at)) return s;
  const newer = linesSince(s, id, at);
  const sameRun = newer.length === 0 || newer[0].runId === before.runId;
  const older = sameRun ? (before.lines ?? []) : [];
  const lines = newer.length || before.lines ? lastLines([...older, ...newer]) : undefined;
  const runId = sameRun ? before.runId : newer[0].runId;
  const restored = { ...s, lines: withKey(s.lines, id, lines), runIds: withKey(s.runIds, id, runId) };
  if (runEventSince(s, id, at)) return restored;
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
 * A `State` answer, asked at `asked`: it is applied only for what no event has
 * changed since. Lines received meanwhile are joined to the answer's when they
 * are of its run, replace them when they are of a later run (run numbers rise),
 * and are dropped when they are of an earlier one; a run event meanwhile is
 * newer than the answer's running flag and progress; a start made here
 * meanwhile makes the whole answer stale.
 */
export function withState(s: RunsState, id: string, answer: RunState, asked: Point): RunsState {
  if (later(s.starts[id], asked)) return s;
  const given = answer.lines ?? [];
  const answerRun = answer.progress?.runId || given[given.length - 1]?.runId || 0;
  const newer = linesSince(s, id, asked);
  const lastRun = newer.length ? newer[newer.length - 1].runId : answerRun;
  const lines =
    lastRun > answerRun
      ? lastLines(newer.filter((l) => l.runId === lastRun))
      : joinLines(given, newer.filter((l) => l.runId === answerRun));
  const runId = Math.max(lastRun, answerRun);
  const next = { ...s, lines: { ...s.lines, [id]: lines }, runIds: runId ? { ...s.runIds, [id]: runId } : withKey(s.runIds, id, undefined) };
  if (runEventSince(s, id, asked)) return next;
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
    const asked = now();
    try {
      const answer = (await api.ProjectService.List()) ?? [];
      runs.update((s) => ({ ...s, list: mergeList(answer, s.list, changes.since(asked)) }));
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
  const at = changed();
  runs.update((s) => withStarting(s, id, at));
  try {
    await api.ProjectService.Start(id);
  } catch (e) {
    runs.update((s) => withStartFailed(s, id, before, at));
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
  const asked = now();
  try {
    const answer = await api.ProjectService.State(id);
    runs.update((s) => withState(s, id, answer, asked));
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

/**
 * The `Running` answer (the projects with a run under way), asked at `asked`: a run event or a
 * start made here since is newer than it.
 */
export function withRunning(s: RunsState, ids: string[], asked: Point): RunsState {
  const under = new Set(ids);
  const running = { ...s.running };
  for (const id of new Set([...Object.keys(running), ...under])) {
    if (!runEventSince(s, id, asked) && !later(s.starts[id], asked)) running[id] = under.has(id);
  }
  return { ...s, running };
}

/** Reads which runs are under way, taking events from `asked` on as newer. */
async function loadRunning(asked = now(), logsRead: readonly string[] = []): Promise<void> {
  try {
    const ids = (await api.ProjectService.Running()) ?? [];
    runs.update((s) => withRunning(s, ids, asked));
    // A page that came in the middle of a run (loaded again, or its socket back) heard only the
    // run's later lines: the backend's copy holds the earlier ones, joined with what came since.
    for (const id of ids) if (!logsRead.includes(id)) void loadRunState(id);
  } catch {
    // not knowing which runs are under way only hides the spinner
  }
}

/** Events were missed: everything they could have changed is read again. */
function readAgain(): void {
  void loadProjects();
  void loadNextRuns();
  const shown = Object.keys(runs.get().lines);
  void loadRunning(now(), shown);
  for (const id of shown) void loadRunState(id);
}

/** Subscribes to the run events and loads the projects; returns the stop function. */
export function startProjects(): () => void {
  // Run events heard from now on are newer than the answer of `Running`.
  const subscribed = now();
  const offs = [
    on('backup:log', (line) => runs.update((s) => withLine(s, line))),
    on('backup:progress', (p) => runs.update((s) => withProgress(s, p))),
    on('backup:done', ({ runId: _, seq, ...project }) => {
      changes.note(project.id, project);
      runs.update((s) => withDone(s, project, seq));
      void loadNextRuns();
      doneNotice(project);
    }),
    bridge().onGap(readAgain),
  ];
  const timer = setInterval(() => void loadNextRuns(), NEXT_RUNS_MS);

  void (async () => {
    await loadProjects();
    await loadNextRuns();
    await loadRunning(subscribed);
  })();

  return () => {
    clearInterval(timer);
    for (const off of offs) off();
  };
}
