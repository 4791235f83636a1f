// The order in which the Settings page loads its data: the app, the archive, the automation, then
// the archive copies and the servers together. Each part is shown as soon as it is in.
import { api } from '../../bridge/api';
import type { AppInfo, ArchiveInfo, AutomationInfo, CopyTarget, Server } from '../../bridge/types';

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
