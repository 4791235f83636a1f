import { useEffect, useState } from 'preact/hooks';
import type { Server, TestResult } from '../bridge/types';
import { t } from '../i18n/i18n';
import { loadServers, servers } from '../state/servers';
import { useStore } from '../state/store';
import { EmptyState } from '../ui/EmptyState';
import { Icon } from '../ui/Icon';
import { useNow } from '../ui/now';
import { PagedCards, usePaged } from '../ui/Paged';
import { PageHeader } from '../ui/PageHeader';
import { randomColor } from '../ui/palette';
import { SearchField } from '../ui/SearchField';
import { attachView, checking, testServer, trustHostKey } from './servers/checks';
import { HostKeyDialog } from './servers/HostKeyDialog';
import { KeyInstallDialog } from './servers/KeyInstallDialog';
import { matchServer, newServer } from './servers/rules';
import { ServerCard } from './servers/ServerCard';
import { ServerDrawer } from './servers/ServerDrawer';

/** What the drawer shows: a new server (its blank record) or a stored one by ID; one session per opening. */
type Open = { session: number; blank?: Server; id?: string } | null;

let sessions = 0;

export function ServersPage() {
  const { list, loaded } = useStore(servers);
  const busy = useStore(checking);
  const now = useNow();
  const [query, setQuery] = useState('');
  const [open, setOpen] = useState<Open>(null);
  const [hostKey, setHostKey] = useState<TestResult | null>(null);
  const [installFor, setInstallFor] = useState<string | null>(null);

  useEffect(() => {
    void loadServers();
    return attachView({ hostKey: setHostKey, installKey: setInstallFor });
  }, []);

  const matches = list.filter((s) => matchServer(s, query));
  const { shown, left, more } = usePaged(matches, query);
  const drawerStart = open?.id ? list.find((s) => s.id === open.id) : open?.blank;
  const installServer = installFor ? list.find((s) => s.id === installFor) : undefined;
  const hostKeyOpen = hostKey && list.some((s) => s.id === hostKey.server.id) ? hostKey : null;
  const create = () => setOpen({ session: ++sessions, blank: newServer(randomColor()) });

  return (
    <div class="page">
      <PageHeader title={t('servers.title')}>
        <SearchField value={query} label={t('common.search')} onInput={setQuery} />
        <button type="button" class="btn primary" onClick={create}>
          <Icon name="plus" size={16} />
          {t('servers.new')}
        </button>
      </PageHeader>
      <div class="page-body">
        {!loaded ? (
          <p class="muted">{t('common.loading')}</p>
        ) : list.length === 0 ? (
          <EmptyState icon="server" title={t('servers.emptyTitle')} text={t('servers.emptyText')}>
            <button type="button" class="btn primary" onClick={create}>
              <Icon name="plus" size={16} />
              {t('servers.new')}
            </button>
          </EmptyState>
        ) : shown.length === 0 ? (
          <p class="muted">{t('common.nothingFound')}</p>
        ) : (
          <PagedCards left={left} more={more}>
            {shown.map((s) => (
              <ServerCard
                key={s.id}
                server={s}
                busy={!!busy[s.id]}
                now={now}
                onOpen={() => setOpen({ session: ++sessions, id: s.id })}
                onTest={() => void testServer(s.id)}
              />
            ))}
          </PagedCards>
        )}
      </div>
      {drawerStart && (
        <ServerDrawer
          key={open?.session}
          start={drawerStart}
          onClose={() => setOpen(null)}
          onCreated={(s) => setOpen((o) => o && { session: o.session, id: s.id })}
        />
      )}
      {hostKeyOpen && (
        <HostKeyDialog
          result={hostKeyOpen}
          onCancel={() => setHostKey(null)}
          onTrust={() => {
            setHostKey(null);
            void trustHostKey(hostKeyOpen);
          }}
        />
      )}
      {installServer && <KeyInstallDialog server={installServer} onClose={() => setInstallFor(null)} />}
    </div>
  );
}
