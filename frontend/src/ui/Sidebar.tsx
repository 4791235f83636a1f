import { t } from '../i18n/i18n';
import { go, page, type PageId } from '../state/nav';
import { anyRunning, runs } from '../state/projects';
import { useStore } from '../state/store';
import { updatePending, updateInfo } from '../state/updates';
import { Icon, Logo, Spinner, type IconName } from './Icon';

interface ItemProps {
  id: PageId;
  icon: IconName;
  label: string;
  current: PageId;
  busy?: boolean;
  badge?: string;
}

function NavItem({ id, icon, label, current, busy, badge }: ItemProps) {
  const active = id === current;
  return (
    <button
      type="button"
      class={active ? 'nav-item active' : 'nav-item'}
      aria-current={active ? 'page' : undefined}
      onClick={() => go(id)}
    >
      <Icon name={icon} />
      <span class="nav-label">{label}</span>
      {busy && <Spinner size={14} />}
      {badge && <span class="nav-dot" title={badge} aria-hidden="true" />}
    </button>
  );
}

export function Sidebar() {
  const current = useStore(page);
  const running = anyRunning(useStore(runs));
  const pending = updatePending(useStore(updateInfo));
  return (
    <aside class="sidebar">
      <div class="brand drag-strip">
        <Logo />
        <span class="brand-name">Quorvel</span>
      </div>
      <nav class="nav">
        <div class="nav-group">
          <NavItem id="projects" icon="database" label={t('nav.projects')} current={current} busy={running} />
          <NavItem id="servers" icon="server" label={t('nav.servers')} current={current} />
          <NavItem id="snapshots" icon="archive" label={t('nav.snapshots')} current={current} />
        </div>
        <div class="nav-group">
          <NavItem id="help" icon="help" label={t('nav.help')} current={current} />
          <NavItem
            id="settings"
            icon="settings"
            label={t('nav.settings')}
            current={current}
            badge={pending ? t('upd.badge') : undefined}
          />
        </div>
      </nav>
    </aside>
  );
}
