import { useEffect, useState } from 'preact/hooks';
import { api } from '../../bridge/api';
import type { ArchiveInfo } from '../../bridge/types';
import { t } from '../../i18n/i18n';
import { notify } from '../../state/notices';
import { Field } from '../../ui/Field';
import { Spinner } from '../../ui/Icon';
import { Panel } from '../../ui/Panel';
import { useAction } from '../../ui/action';
import { checkRetention, retentionForm, RULES, type Rule } from './rules';

const LABELS: Record<Rule, string> = {
  last: 'settings.keepLast',
  daily: 'settings.keepDaily',
  weekly: 'settings.keepWeekly',
  monthly: 'settings.keepMonthly',
};

interface Props {
  info: ArchiveInfo;
  /** the archive data the save answered with */
  saved: (info: ArchiveInfo) => void;
}

/** How many snapshots each rule keeps; only a typed 0 switches a rule off. */
export function RetentionPanel({ info, saved }: Props) {
  const { busy, run, alive } = useAction();
  const stored = info.retention;
  const [form, setForm] = useState(() => retentionForm(stored));
  // new stored rules replace the fields; a reload with the same rules keeps what is being typed
  useEffect(() => setForm(retentionForm(stored)), [stored.last, stored.daily, stored.weekly, stored.monthly]);

  const c = checkRetention(form, stored);
  const save = async (e: Event) => {
    e.preventDefault();
    const value = c.value;
    if (!c.canSave || !value) return;
    await run(async () => {
      const next = await api.ArchiveService.SetRetention(value);
      if (alive.current) {
        saved(next);
        setForm(retentionForm(next.retention));
      }
      notify('success', t('settings.retentionSaved'));
    });
  };

  return (
    <Panel icon="restore" title={t('settings.retention')} text={t('settings.retentionText')}>
      <form class="retention" onSubmit={(e) => void save(e)}>
        <div class="retention-fields">
          {RULES.map((k) => (
            <Field key={k} label={t(LABELS[k])} error={c.invalid.includes(k) ? t('settings.retentionInvalid') : null}>
              {(input) => (
                <input
                  {...input}
                  type="number"
                  inputMode="numeric"
                  min={0}
                  max={999}
                  step={1}
                  name={k}
                  value={form[k]}
                  onInput={(e) => {
                    const v = e.currentTarget.value;
                    setForm((f) => ({ ...f, [k]: v }));
                  }}
                />
              )}
            </Field>
          ))}
        </div>
        <div class="btn-row">
          <button type="submit" class="btn primary" disabled={!c.canSave || busy}>
            {busy && <Spinner />}
            {t('common.save')}
          </button>
        </div>
      </form>
    </Panel>
  );
}
