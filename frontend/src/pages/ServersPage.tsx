import { t } from '../i18n/i18n';
import { PageHeader } from '../ui/PageHeader';

export function ServersPage() {
  return (
    <div class="page">
      <PageHeader title={t('servers.title')} />
      <div class="page-body" />
    </div>
  );
}
