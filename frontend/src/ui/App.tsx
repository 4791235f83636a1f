import type { FunctionComponent } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { getLang, onLangChange } from '../i18n/i18n';
import { HelpPage } from '../help/HelpPage';
import { ProjectsPage } from '../pages/ProjectsPage';
import { ServersPage } from '../pages/ServersPage';
import { SettingsPage } from '../pages/SettingsPage';
import { SnapshotsPage } from '../pages/SnapshotsPage';
import { appInfo } from '../state/app';
import { page, type PageId } from '../state/nav';
import { useStore } from '../state/store';
import { Notices } from './Notices';
import { Sidebar } from './Sidebar';
import { WhatsNew } from './WhatsNew';

const PAGES: Record<PageId, FunctionComponent> = {
  projects: ProjectsPage,
  servers: ServersPage,
  snapshots: SnapshotsPage,
  settings: SettingsPage,
  help: HelpPage,
};

/** The window: sidebar, the active page, and the notices and update notice over everything. */
export function App() {
  // A language switch renders every text again at once.
  const [, setLang] = useState(getLang());
  useEffect(() => onLangChange(setLang), []);
  const current = useStore(page);
  const info = useStore(appInfo);
  const mac = info?.os.startsWith('darwin') ?? false;
  const Page = PAGES[current];
  return (
    <div class={mac ? 'shell mac' : 'shell'}>
      <Sidebar />
      <main class="content">
        <Page key={current} />
      </main>
      <Notices />
      <WhatsNew />
    </div>
  );
}
