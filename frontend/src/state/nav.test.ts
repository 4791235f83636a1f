import { describe, expect, it } from 'vitest';
import { logRequest, page, showFromNotification } from './nav';

describe('a clicked desktop notification', () => {
  it.each([
    ['a backup: its project log on Projects', { page: 'projects', projectId: 'p1' }, 'projects', 'p1'],
    ['a check or a copy: Settings, no log', { page: 'settings', projectId: '' }, 'settings', null],
    ['a project page without a project: no log', { page: 'projects', projectId: '' }, 'projects', null],
  ] as const)('%s', (_, where, wantPage, wantLog) => {
    page.set('help');
    logRequest.set(null);
    showFromNotification(where);
    expect(page.get()).toBe(wantPage);
    expect(logRequest.get()).toBe(wantLog);
  });
});
