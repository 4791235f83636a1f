import { t } from '../i18n/i18n';
import { PageHeader } from '../ui/PageHeader';

export function ProjectsPage() {
  return (
    <div class="page">
      <PageHeader title={t('projects.title')} />
      <div class="page-body" />
    </div>
  );
}
