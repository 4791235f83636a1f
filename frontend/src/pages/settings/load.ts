// The order in which the Settings page loads its data: the app, the archive, the automation, then
// the archive copies and the servers together. Each part is shown as soon as it is in. Later, the
// archive and its copies are read again whenever a backup ends, since it may have made the archive
// or brought the copies up to date.
import { api } from '../../bridge/api';
import type { AppInfo, ArchiveInfo, AutomationInfo, CopyTarget, EventName, Server } from '../../bridge/types';
import { latestOnly } from '../snapshots/rules';

export interface SettingsData {
  app: AppInfo;
  archive: ArchiveInfo;
  auto: AutomationInfo;
  copies: CopyTarget[];
  servers: Server[];
}

export interface SettingsCalls {
  app: () => Promise<AppInfo>;
  archive: () => Promise<ArchiveInfo>;
  auto: () => Promise<AutomationInfo>;
  copies: () => Promise<CopyTarget[] | null>;
  servers: () => Promise<Server[] | null>;
}

export const backendCalls: SettingsCalls = {
  app: () => api.AppService.Info(),
  archive: () => api.ArchiveService.Info(),
  auto: () => api.AutomationService.Info(),
  copies: () => api.ArchiveService.Copies(),
  servers: () => api.ServerService.List(),
};

/**
 * Loads one part after another and hands each to `show` while `alive` says the page is still
 * there; a page that was left gets nothing more and asks for nothing more. The first failure ends
 * the sequence and is thrown (the page shows it as a notice, left or not).
 */
export async function loadSettings(
  calls: SettingsCalls,
  show: (part: Partial<SettingsData>) => void,
  alive: () => boolean,
): Promise<void> {
  const app = await calls.app();
  if (!alive()) return;
  show({ app });
  const archive = await calls.archive();
  if (!alive()) return;
  show({ archive });
  const auto = await calls.auto();
  if (!alive()) return;
  show({ auto });
  const [copies, servers] = await Promise.all([calls.copies(), calls.servers()]);
  if (!alive()) return;
  show({ copies: copies ?? [], servers: servers ?? [] });
}

/** The events after which the page reads the archive and its copies again. */
export const REREAD_ON: readonly EventName[] = ['backup:done'];

type Part = 'archive' | 'copies';

/**
 * Keeps the archive and the copies as the backend has them while the page is open. Every read
 * or change of a part takes a ticket, and an answer is shown only while its ticket is the last:
 * a read answered late never undoes a later read or a change made here. Fields being typed live
 * in the panels and stay; only the records are replaced.
 */
export class Follower {
  private tickets = { archive: latestOnly(), copies: latestOnly() };
  private ready = false;
  private missed = false;

  constructor(
    private calls: Pick<SettingsCalls, Part>,
    private show: (part: Partial<Pick<SettingsData, Part>>) => void,
    private alive: () => boolean,
  ) {}

  /** Reads one part again; a failure is thrown. */
  async read(part: Part): Promise<void> {
    const gate = this.tickets[part];
    const ticket = gate.take();
    const answer = part === 'archive' ? await this.calls.archive() : ((await this.calls.copies()) ?? []);
    if (this.alive() && gate.wanted(ticket)) this.show({ [part]: answer });
  }

  /** A part changed here (a saved form, a finished check): reads asked before it are stale. */
  changed(part: Part): void {
    this.tickets[part].take();
  }

  /** One of REREAD_ON came: both parts are read again, after the first load when it still runs. */
  heard(): void {
    if (!this.ready) {
      this.missed = true;
      return;
    }
    // a failed read leaves the part as it was shown; the next event tries again
    void this.read('archive').catch(() => {});
    void this.read('copies').catch(() => {});
  }

  /** The first load ended: from now on events are followed at once. */
  start(): void {
    this.ready = true;
    if (this.missed) {
      this.missed = false;
      this.heard();
    }
  }
}
