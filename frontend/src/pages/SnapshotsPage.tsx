import { t } from '../i18n/i18n';
import { PageHeader } from '../ui/PageHeader';

export function SnapshotsPage() {
  return (
    <div class="page">
      <PageHeader title={t('snapshots.title')} />
      <div class="page-body" />
    </div>
  );
}
