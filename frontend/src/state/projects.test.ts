import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setBridge } from '../bridge/api';
import type { LogLine, Phase, Project, RunProgress, RunStatus } from '../bridge/types';
import { setLang } from '../i18n/i18n';
import { deferred, fakeBackend, settle } from '../testing/fakeBackend';
import { notices } from './notices';
import { anyRunning, emptyRuns, MAX_LINES, runs, startProjects, withDone, withLine, withProgress } from './projects';

const project = (id: string, status?: RunStatus, message = ''): Project =>
  ({
    id,
    name: `Site ${id}`,
    lastRun: status ? { status, message } : null,
  }) as Project;

const line = (projectId: string, n: number): LogLine => ({ projectId, time: '', level: 'info', text: `line ${n}` });
const progress = (projectId: string, phase: Phase): RunProgress => ({ projectId, phase, done: 0, total: 0 });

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
    for (const step of steps) s = step[0] === 'done' ? withDone(s, project('p1', 'ok')) : withProgress(s, progress('p1', step[1]));
    expect(s.running.p1).toBe(running);
    expect(anyRunning(s)).toBe(running);
  });

  it('replaces a finished project with the payload and leaves unknown ones out', () => {
    const s = withDone({ ...emptyRuns, list: [project('p1'), project('p2')] }, project('p2', 'error', 'boom'));
    expect(s.list.map((p) => p.lastRun?.status ?? null)).toEqual([null, 'error']);
    expect(withDone(s, project('p9', 'ok')).list.map((p) => p.id)).toEqual(['p1', 'p2']);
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
    expect(backend.called()).toEqual(['ProjectService.List', 'AutomationService.NextRuns', 'ProjectService.Running']);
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
