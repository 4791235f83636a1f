import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setBridge } from '../bridge/api';
import type { LogLine, Numbered, Phase, Project, RunProgress, RunState, RunStatus } from '../bridge/types';
import { setLang } from '../i18n/i18n';
import { deferred, fakeBackend, settle } from '../testing/fakeBackend';
import { notices } from './notices';
import {
  anyRunning,
  emptyRuns,
  loadProjects,
  loadRunState,
  MAX_LINES,
  putProject,
  runs,
  startProjects,
  startRun,
  withDone,
  withLine,
  withProgress,
} from './projects';

const project = (id: string, status?: RunStatus, message = ''): Project =>
  ({
    id,
    name: `Site ${id}`,
    lastRun: status ? { status, message } : null,
  }) as Project;

const line = (projectId: string, n: number, runId = 1): LogLine => ({ projectId, time: '', level: 'info', text: `line ${n}`, runId });
const progress = (projectId: string, phase: Phase, runId = 1): RunProgress => ({ projectId, phase, done: 0, total: 0, runId });
// a payload as an event brings it, for the functions that take events directly (the number plays no part there)
const ev = <T extends object>(payload: T): T & Numbered => ({ ...payload, seq: 0 });

let stop: (() => void) | null = null;

beforeEach(() => {
  runs.set(emptyRuns);
  notices.set([]);
  setLang('en');
});

afterEach(() => {
  stop?.();
  stop = null;
  setBridge(null);
  setLang('ru');
});

describe('run state', () => {
  it('keeps the last 3000 log lines of a project', () => {
    let s = emptyRuns;
    for (let i = 1; i <= 3100; i++) s = withLine(s, line('p1', i));
    s = withLine(s, line('p2', 1));
    expect(s.lines.p1).toHaveLength(MAX_LINES);
    expect(s.lines.p1[0].text).toBe('line 101');
    expect(s.lines.p1[MAX_LINES - 1].text).toBe('line 3100');
    expect(s.lines.p2.map((l) => l.text)).toEqual(['line 1']);
  });

  type Step = ['progress', Phase] | ['done'];
  it.each([
    ['the first progress marks the run', [['progress', 'connect']], true],
    ['progress goes on', [['progress', 'connect'], ['progress', 'files']], true],
    ['the final progress ends it', [['progress', 'files'], ['progress', 'done']], false],
    ['"backup:done" ends it', [['progress', 'files'], ['done']], false],
    ['"done" before the final progress', [['progress', 'archive'], ['done'], ['progress', 'done']], false],
    ['the final progress before "done"', [['progress', 'archive'], ['progress', 'done'], ['done']], false],
    ['a new run after the last one ended', [['progress', 'files'], ['done'], ['progress', 'connect']], true],
  ] as [string, Step[], boolean][])('%s', (_, steps, running) => {
    let s = { ...emptyRuns, list: [project('p1')] };
    for (const step of steps) s = step[0] === 'done' ? withDone(s, project('p1', 'ok'), 0) : withProgress(s, ev(progress('p1', step[1])));
    expect(s.running.p1).toBe(running);
    expect(anyRunning(s)).toBe(running);
  });

  // Events of runs 1 and 2 as they reach a page, whoever started the runs: the log shows the run
  // of the last event only.
  type Ev = ['line', number, number] | ['progress', Phase, number] | ['done'];
  it.each([
    ['a run started elsewhere after a finished one begins a new log', [['line', 1, 1], ['progress', 'done', 1], ['done'], ['line', 2, 2], ['line', 3, 2]], ['line 2', 'line 3']],
    ['its first progress already empties the log', [['line', 1, 1], ['done'], ['progress', 'connect', 2]], []],
    ['lines of one run stay together across progress and "done"', [['progress', 'connect', 1], ['line', 1, 1], ['progress', 'files', 1], ['line', 2, 1], ['done'], ['line', 3, 1]], ['line 1', 'line 2', 'line 3']],
    ['a program started again counts from 1: another number is another run', [['line', 1, 7], ['done'], ['line', 2, 1]], ['line 2']],
  ] as [string, Ev[], string[]][])('%s', (_, events, want) => {
    let s = { ...emptyRuns, list: [project('p1')] };
    for (const e of events) {
      if (e[0] === 'line') s = withLine(s, line('p1', e[1], e[2]));
      else if (e[0] === 'progress') s = withProgress(s, ev(progress('p1', e[1], e[2])));
      else s = withDone(s, project('p1', 'ok'), 0);
    }
    expect((s.lines.p1 ?? []).map((l) => l.text)).toEqual(want);
    // another project's log is its own
    expect(withLine(s, line('p2', 9, 3)).lines.p1).toEqual(s.lines.p1);
  });

  it('replaces a finished project with the payload and leaves unknown ones out', () => {
    const s = withDone({ ...emptyRuns, list: [project('p1'), project('p2')] }, project('p2', 'error', 'boom'), 0);
    expect(s.list.map((p) => p.lastRun?.status ?? null)).toEqual([null, 'error']);
    expect(withDone(s, project('p9', 'ok'), 0).list.map((p) => p.id)).toEqual(['p1', 'p2']);
  });
});

describe('start', () => {
  it('loads the projects, the next runs and which projects run', async () => {
    const backend = fakeBackend({
      'ProjectService.List': () => [project('p1'), project('p2')],
      'AutomationService.NextRuns': () => ({ p1: '2025-05-11T03:00:00+03:00' }),
      'ProjectService.Running': () => ['p2'],
    });
    stop = startProjects();
    await settle();
    const s = runs.get();
    // the run under way may have begun before this page: its log is read as well
    expect(backend.called()).toEqual(['ProjectService.List', 'AutomationService.NextRuns', 'ProjectService.Running', 'ProjectService.State']);
    expect(s.loaded).toBe(true);
    expect(s.list.map((p) => p.id)).toEqual(['p1', 'p2']);
    expect(s.nextRuns).toEqual({ p1: '2025-05-11T03:00:00+03:00' });
    expect(s.running).toEqual({ p2: true });
  });

  it('takes events that overtake the answers as the newer truth', async () => {
    const list = deferred<Project[]>();
    const running = deferred<string[]>();
    const backend = fakeBackend({
      'ProjectService.List': () => list.promise,
      'AutomationService.NextRuns': () => null,
      'ProjectService.Running': () => running.promise,
    });
    stop = startProjects();
    backend.emit('backup:progress', progress('p1', 'done'));
    backend.emit('backup:done', project('p1', 'ok'));
    list.resolve([project('p1'), project('p2')]);
    await settle();
    running.resolve(['p1']);
    await settle();
    const s = runs.get();
    expect(s.list[0].lastRun?.status).toBe('ok');
    expect(s.running.p1).toBe(false);
  });

  it('marks the list loaded and shows the failure when it cannot be loaded', async () => {
    fakeBackend({
      'ProjectService.List': () => {
        throw new Error('settings file is corrupted');
      },
      'AutomationService.NextRuns': () => ({}),
      'ProjectService.Running': () => {
        throw new Error('ignored');
      },
    });
    stop = startProjects();
    await settle();
    expect(runs.get().loaded).toBe(true);
    expect(notices.get().map((n) => [n.kind, n.text])).toEqual([['error', 'Settings file is corrupted']]);
  });

  it.each([
    ['ok', '', 'success', '"Site p1": backup complete'],
    ['warning', 'Done with warnings: 2', 'info', '"Site p1": backup complete with warnings'],
    ['canceled', 'Backup canceled', 'info', '"Site p1": backup stopped'],
    ['error', 'Database: no such database: shop', 'error', '"Site p1": backup failed: Database: no such database: shop'],
  ] as [RunStatus, string, string, string][])('a run ending "%s" gives its notice and reloads the next runs', async (status, message, kind, text) => {
    const backend = fakeBackend({
      'ProjectService.List': () => [project('p1')],
      'AutomationService.NextRuns': () => ({}),
      'ProjectService.Running': () => [],
    });
    stop = startProjects();
    await settle();
    backend.emit('backup:log', line('p1', 1));
    backend.emit('backup:done', project('p1', status, message));
    await settle();
    expect(notices.get().map((n) => [n.kind, n.text])).toEqual([[kind, text]]);
    expect(backend.called().filter((c) => c === 'AutomationService.NextRuns')).toHaveLength(2);
    expect(runs.get().lines.p1).toHaveLength(1);
  });
});

describe('starting a run and loading its state', () => {
  // the card as it shows: lines, phase and running mark
  const card = (id = 'p1') => {
    const s = runs.get();
    return { lines: (s.lines[id] ?? []).map((l) => l.text), phase: s.progress[id]?.phase ?? null, running: !!s.running[id] };
  };
  // the run events reach the state only through startProjects
  const listening = async (handlers: Record<string, (...args: any[]) => unknown>) => {
    const backend = fakeBackend({
      'ProjectService.List': () => [project('p1')],
      'AutomationService.NextRuns': () => ({}),
      'ProjectService.Running': () => [],
      ...handlers,
    });
    stop = startProjects();
    await settle();
    return backend;
  };
  const lastRunShown = () => {
    let s = { ...emptyRuns, list: [project('p1')] };
    s = withProgress(s, ev(progress('p1', 'files')));
    s = withLine(withLine(s, line('p1', 1)), line('p1', 2));
    s = withProgress(s, ev(progress('p1', 'done')));
    runs.set(withDone(s, project('p1', 'ok'), 0));
  };

  it('shows the run at once, and progress that overtakes the answer keeps it running', async () => {
    const answer = deferred<null>();
    const backend = await listening({ 'ProjectService.Start': () => answer.promise });
    lastRunShown();
    const started = startRun('p1');
    expect(card()).toEqual({ lines: [], phase: 'connect', running: true });
    backend.emit('backup:progress', progress('p1', 'list'));
    backend.emit('backup:log', line('p1', 10));
    answer.resolve(null);
    await started;
    expect(card()).toEqual({ lines: ['line 10'], phase: 'list', running: true });
    expect(notices.get()).toEqual([]);
  });

  it('a refused start puts the card back as it was and says why', async () => {
    lastRunShown();
    fakeBackend({
      'ProjectService.Start': () => {
        throw new Error('the app is installing an update and will restart now');
      },
    });
    await startRun('p1');
    expect(card()).toEqual({ lines: ['line 1', 'line 2'], phase: 'done', running: false });
    expect(notices.get().map((n) => [n.kind, n.text])).toEqual([['error', 'The app is installing an update and will restart now']]);
  });

  it('a start refused because a run is under way keeps that run\'s log and progress', async () => {
    const answer = deferred<null>();
    const backend = await listening({ 'ProjectService.Start': () => answer.promise });
    runs.set(withLine(withProgress({ ...emptyRuns, list: [project('p1')] }, ev(progress('p1', 'files'))), line('p1', 1)));
    const started = startRun('p1');
    backend.emit('backup:log', line('p1', 2));
    backend.emit('backup:progress', progress('p1', 'archive'));
    answer.reject(new Error('a backup of this project is already running'));
    await started;
    expect(card()).toEqual({ lines: ['line 1', 'line 2'], phase: 'archive', running: true });
    expect(notices.get()).toHaveLength(1);
  });

  it('a start refused because a run started elsewhere shows only that run\'s lines', async () => {
    const answer = deferred<null>();
    const backend = await listening({ 'ProjectService.Start': () => answer.promise });
    lastRunShown();
    const started = startRun('p1');
    backend.emit('backup:log', line('p1', 3, 2));
    answer.reject(new Error('a backup of this project is already running'));
    await started;
    expect(card().lines).toEqual(['line 3']);
    // and its next lines follow
    backend.emit('backup:log', line('p1', 4, 2));
    expect(card().lines).toEqual(['line 3', 'line 4']);
  });

  it('the "backup:done" payload goes into the list without its run number', async () => {
    const backend = await listening({});
    backend.emit('backup:done', { ...project('p1', 'ok'), runId: 3 });
    expect(runs.get().list[0]).toEqual(project('p1', 'ok'));
  });

  it('a start pressed twice quickly is sent once', async () => {
    const backend = fakeBackend({ 'ProjectService.Start': () => null });
    await Promise.all([startRun('p1'), startRun('p1')]);
    expect(backend.called()).toEqual(['ProjectService.Start']);
  });

  const state = (running: boolean, lines: LogLine[], phase: Phase = 'files', runId = 1): RunState => ({
    running,
    lines,
    progress: progress('p1', phase, runId),
  });

  it('a state answer that lands after the run ended leaves the card stopped and keeps every line', async () => {
    const answer = deferred<RunState>();
    const backend = await listening({ 'ProjectService.State': () => answer.promise });
    const loading = loadRunState('p1');
    // the backend took its copy at line 2; lines 2 and 3 and the end come as events before the answer
    backend.emit('backup:log', line('p1', 2));
    backend.emit('backup:log', line('p1', 3));
    backend.emit('backup:progress', progress('p1', 'done'));
    backend.emit('backup:done', project('p1', 'ok'));
    answer.resolve(state(true, [line('p1', 1), line('p1', 2)]));
    await loading;
    expect(card()).toEqual({ lines: ['line 1', 'line 2', 'line 3'], phase: 'done', running: false });
  });

  // The answer holds run 2 up to line 2; events arrived meanwhile of the run before (1), the same
  // run (2) or a run begun after the answer was made (3).
  it.each([
    ['lines of the run before are dropped', [[0, 1]], ['line 1', 'line 2'], 2],
    ['lines of the same run are joined at the seam', [[2, 2], [3, 2]], ['line 1', 'line 2', 'line 3'], 2],
    ['lines of a later run replace the answer', [[3, 2], [5, 3], [6, 3]], ['line 5', 'line 6'], 3],
    ['an answer without a run takes the lines that came', [[5, 3]], ['line 5'], 3],
  ] as [string, [number, number][], string[], number][])('a state answer: %s', async (name, events, want, runId) => {
    const answer = deferred<RunState>();
    const backend = await listening({ 'ProjectService.State': () => answer.promise });
    const loading = loadRunState('p1');
    for (const [n, run] of events) backend.emit('backup:log', line('p1', n, run));
    const empty = name.startsWith('an answer without');
    answer.resolve(
      empty
        ? { running: false, lines: null, progress: progress('p1', 'connect', 0) }
        : state(true, [line('p1', 1, 2), line('p1', 2, 2)], 'files', 2),
    );
    await loading;
    expect(card().lines).toEqual(want);
    expect(runs.get().runIds.p1).toBe(runId);
  });

  it('a state answer with nothing newer in between is taken whole', async () => {
    runs.set({ ...emptyRuns, list: [project('p1')] });
    fakeBackend({ 'ProjectService.State': () => state(true, [line('p1', 1)], 'db') });
    await loadRunState('p1');
    expect(card()).toEqual({ lines: ['line 1'], phase: 'db', running: true });
  });

  it('a state answer asked before a start made here is dropped', async () => {
    runs.set({ ...emptyRuns, list: [project('p1')] });
    const answer = deferred<RunState>();
    fakeBackend({ 'ProjectService.State': () => answer.promise, 'ProjectService.Start': () => null });
    const loading = loadRunState('p1');
    await startRun('p1');
    answer.resolve(state(false, [line('p1', 1)]));
    await loading;
    expect(card()).toEqual({ lines: [], phase: 'connect', running: true });
  });

  it('reads the list, the runs under way and the logs shown again after missed events', async () => {
    let running = ['p1'];
    let list = [project('p1')];
    let p1 = state(true, [], 'db');
    const backend = await listening({
      'ProjectService.List': () => list,
      'ProjectService.State': (id: string) =>
        id === 'p1' ? p1 : { running: true, lines: [], progress: progress('p2', 'connect', 2) },
      'ProjectService.Running': () => running,
    });
    backend.emit('backup:log', { ...line('p1', 1), seq: 1 });
    expect(card()).toEqual({ lines: ['line 1'], phase: 'db', running: true });
    const before = backend.called().length;
    // events 2 to 4 (the rest of the log and the run's end) never came
    running = ['p2'];
    list = [project('p1', 'ok')];
    p1 = state(false, [line('p1', 1), line('p1', 2), line('p1', 3)], 'done');
    backend.emit('backup:progress', { ...progress('p2', 'connect', 2), seq: 5 });
    await settle();
    const again = backend.calls.slice(before).map((c) => [c.service, c.method, ...c.args].join(' '));
    // p2's log is held too from its first event, which is the one that told the gap
    expect(again.sort()).toEqual(
      ['AutomationService NextRuns', 'ProjectService List', 'ProjectService Running', 'ProjectService State p1', 'ProjectService State p2'],
    );
    expect(card()).toEqual({ lines: ['line 1', 'line 2', 'line 3'], phase: 'db', running: false });
    expect(runs.get().list[0].lastRun?.status).toBe('ok');
    expect(runs.get().running.p2).toBe(true);
  });

  it('keeps the last 3000 of 3100 lines received during one run', async () => {
    const backend = await listening({});
    backend.emit('backup:progress', progress('p1', 'connect'));
    for (let i = 1; i <= 3100; i++) backend.emit('backup:log', line('p1', i));
    const held = runs.get().lines.p1;
    expect([held.length, held[0].text, held[2999].text]).toEqual([3000, 'line 101', 'line 3100']);
  });
});

describe('reloading the projects', () => {
  it('a save made before the list was asked gives way to the answer, with no event in between', async () => {
    runs.set({ ...emptyRuns, list: [project('p1')], loaded: true });
    fakeBackend({ 'ProjectService.List': () => [{ ...project('p1'), name: 'Renamed in another window' }] });
    putProject({ ...project('p1'), name: 'Renamed here' });
    await loadProjects();
    expect(runs.get().list.map((p) => p.name)).toEqual(['Renamed in another window']);
  });


  it('a late list answer does not undo a save or a finished run made meanwhile', async () => {
    runs.set({ ...emptyRuns, list: [project('p1'), project('p2')], loaded: true });
    const answer = deferred<Project[]>();
    const backend = fakeBackend({
      'ProjectService.List': () => answer.promise,
      'AutomationService.NextRuns': () => ({}),
    });
    stop = startProjects();
    const loading = loadProjects();
    putProject({ ...project('p2'), name: 'Renamed' });
    putProject(project('p3'));
    backend.emit('backup:done', project('p1', 'error', 'boom'));
    answer.resolve([project('p1'), project('p2')]);
    await loading;
    expect(runs.get().list.map((p) => [p.id, p.name, p.lastRun?.status ?? null])).toEqual([
      ['p1', 'Site p1', 'error'],
      ['p2', 'Renamed', null],
      ['p3', 'Site p3', null],
    ]);
  });
});
