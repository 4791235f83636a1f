import { getLang, LANGS, t } from '../i18n/i18n';
import { switchLanguage } from '../state/app';
import { PageHeader } from '../ui/PageHeader';
import { Panel } from '../ui/Panel';
import { Segments } from '../ui/Segments';

export function SettingsPage() {
  return (
    <div class="page">
      <PageHeader title={t('settings.title')} />
      <div class="page-body panels">
        <Panel icon="globe" title={t('settings.language')} text={t('settings.languageText')}>
          <Segments
            label={t('settings.language')}
            value={getLang()}
            options={LANGS.map((l) => ({ value: l.code, label: l.name }))}
            onChange={(code) => void switchLanguage(code)}
          />
        </Panel>
      </div>
    </div>
  );
}
