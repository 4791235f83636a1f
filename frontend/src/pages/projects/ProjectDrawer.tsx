import { useId, useRef, useState } from 'preact/hooks';
import { api } from '../../bridge/api';
import type { DBMode, Project, ScheduleMode, Server, Site } from '../../bridge/types';
import { errText } from '../../i18n/format';
import { getLang, rich, t } from '../../i18n/i18n';
import { notify } from '../../state/notices';
import { dropProject, loadNextRuns, putProject } from '../../state/projects';
import { Avatar } from '../../ui/Avatar';
import { ConfirmDelete } from '../../ui/ConfirmDelete';
import { Drawer } from '../../ui/Drawer';
import { Field } from '../../ui/Field';
import { useAction } from '../../ui/action';
import { Icon } from '../../ui/Icon';
import { Rich } from '../../ui/Rich';
import { Segments } from '../../ui/Segments';
import { Swatches } from '../../ui/Swatches';
import { address } from '../servers/rules';
import {
  HOURS,
  lastPart,
  projectChanged,
  projectFormOf,
  projectToSave,
  siteDetails,
  toggleWeekday,
  weekdayNames,
  withSite,
  type ProjectForm,
} from './rules';

interface Props {
  /** a stored project, or a new one without ID */
  start: Project;
  servers: Server[];
  onClose: () => void;
}

/** The project form in the side drawer, with site discovery. */
export function ProjectDrawer({ start, servers, onClose }: Props) {
  const formId = useId();
  const [base, setBase] = useState(start);
  const [form, setForm] = useState<ProjectForm>(() => projectFormOf(start));
  const { busy, run, alive } = useAction();
  const [asking, setAsking] = useState(false);
  const [finding, setFinding] = useState(false);
  const [sites, setSites] = useState<Site[] | null>(null);
  const [findError, setFindError] = useState<string | null>(null);
  // each search and each change of server gets a new number; older answers are dropped
  const search = useRef(0);

  const isNew = !base.id;
  const changed = projectChanged(form, projectFormOf(base));
  const set = <K extends keyof ProjectForm>(k: K, v: ProjectForm[K]) => setForm((f) => ({ ...f, [k]: v }));

  const forgetSites = () => {
    search.current++;
    setSites(null);
    setFindError(null);
    setFinding(false);
  };

  const find = async () => {
    const serverId = form.serverId;
    if (!serverId || finding) return;
    const mine = ++search.current;
    setFinding(true);
    setSites(null);
    setFindError(null);
    const current = () => alive.current && mine === search.current;
    try {
      const found = (await api.ProjectService.Discover(serverId)) ?? [];
      if (current()) setSites(found);
    } catch (e) {
      if (current()) setFindError(errText(e));
    } finally {
      if (current()) setFinding(false);
    }
  };

  const save = async () => {
    if (!changed) return;
    await run(async () => {
      const saved = await api.ProjectService.Save(projectToSave(form, base));
      putProject(saved);
      void loadNextRuns();
      notify('success', t('common.saved'));
      if (alive.current) {
        setBase(saved);
        setForm(projectFormOf(saved));
        onClose();
      }
    });
  };

  const remove = async () => {
    if (isNew) return;
    await run(async () => {
      await api.ProjectService.Delete(base.id);
      dropProject(base.id);
      notify('success', t('projects.deleted'));
      if (alive.current) onClose();
    });
  };

  const days = weekdayNames(getLang());
  const known = servers.some((s) => s.id === form.serverId);

  return (
    <Drawer
      title={isNew ? t('projectForm.new') : base.name}
      busy={busy}
      onClose={onClose}
      lead={<Avatar name={form.name || lastPart(form.root)} color={form.color} />}
      footer={
        <>
          {!isNew && (
            <ConfirmDelete question={t('projectForm.deleteConfirm')} onConfirm={() => void remove()} disabled={busy} onToggle={setAsking} />
          )}
          <span class="spacer" />
          {!asking && (
            <button type="submit" form={formId} class="btn primary" disabled={busy || !changed}>
              {isNew ? t('projectForm.create') : changed ? t('common.save') : t('common.saved')}
            </button>
          )}
        </>
      }
    >
      <form
        id={formId}
        class="form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <section class="form-section">
          <h3 class="section-title">{t('projectForm.site')}</h3>
          <Field label={t('projectForm.server')}>
            {(p) => (
              <select
                {...p}
                value={form.serverId}
                onChange={(e) => {
                  set('serverId', e.currentTarget.value);
                  forgetSites();
                }}
              >
                {!known && <option value={form.serverId}>—</option>}
                {servers.map((s) => (
                  <option key={s.id} value={s.id}>
                    {`${s.name} (${address({ ...s, port: 22 })})`}
                  </option>
                ))}
              </select>
            )}
          </Field>
          <Field label={t('projectForm.root')} mono hint={t('projectForm.rootHint')}>
            {(p) => (
              <input
                {...p}
                type="text"
                spellcheck={false}
                value={form.root}
                placeholder="~/www/shop.example.com"
                onInput={(e) => set('root', e.currentTarget.value)}
              />
            )}
          </Field>
          <div class="discover">
            <button type="button" class="btn small" disabled={!form.serverId || finding} onClick={() => void find()}>
              <Icon name="search" size={14} />
              {t(finding ? 'projectForm.finding' : 'projectForm.find')}
            </button>
            {findError && <p class="text-error selectable">{findError}</p>}
            {sites && sites.length === 0 && <p class="muted">{t('projectForm.notFound')}</p>}
            {sites && sites.length > 0 && (
              <>
                <p class="muted">{t('projectForm.pickSite')}</p>
                <div class="sites">
                  {sites.map((site) => (
                    <button
                      key={site.path}
                      type="button"
                      class="site"
                      onClick={() => {
                        setForm((f) => withSite(f, site));
                        forgetSites();
                      }}
                    >
                      <span class="mono">{site.path}</span>
                      <span class="faint">{siteDetails(site)}</span>
                    </button>
                  ))}
                </div>
              </>
            )}
          </div>
          <Field label={t('common.name')}>
            {(p) => (
              <input {...p} type="text" value={form.name} placeholder={t('projectForm.namePlaceholder')} onInput={(e) => set('name', e.currentTarget.value)} />
            )}
          </Field>
        </section>

        <section class="form-section">
          <h3 class="section-title">{t('projectForm.database')}</h3>
          <Segments<DBMode>
            label={t('projectForm.database')}
            value={form.dbMode}
            options={[
              { value: 'none', label: t('projectForm.dbNone') },
              { value: 'env', label: t('projectForm.dbEnv') },
              { value: 'mycnf', label: t('projectForm.dbMyCnf') },
            ]}
            onChange={(v) => set('dbMode', v)}
          />
          {form.dbMode === 'env' && (
            <Field label={t('projectForm.envPath')} mono hint={t('projectForm.envHint')} hintIcon={<Icon name="lock" size={14} />}>
              {(p) => (
                <input {...p} type="text" spellcheck={false} value={form.envPath} placeholder=".env" onInput={(e) => set('envPath', e.currentTarget.value)} />
              )}
            </Field>
          )}
          {form.dbMode === 'mycnf' && (
            <Field label={t('projectForm.dbName')} mono hint={<Rich html={rich('projectForm.myCnfHint')} />}>
              {(p) => <input {...p} type="text" spellcheck={false} value={form.dbName} onInput={(e) => set('dbName', e.currentTarget.value)} />}
            </Field>
          )}
        </section>

        <section class="form-section">
          <h3 class="section-title">{t('schedule.title')}</h3>
          <Segments<ScheduleMode>
            label={t('schedule.title')}
            value={form.mode}
            options={[
              { value: 'off', label: t('schedule.off') },
              { value: 'daily', label: t('schedule.daily') },
              { value: 'interval', label: t('schedule.interval') },
            ]}
            onChange={(v) => set('mode', v)}
          />
          {form.mode === 'daily' && (
            <>
              <Field label={t('schedule.time')} class="time">
                {(p) => <input {...p} type="time" value={form.time} onInput={(e) => set('time', e.currentTarget.value)} />}
              </Field>
              <div class="field">
                <span class="field-label">{t('schedule.days')}</span>
                <div class="days" role="group" aria-label={t('schedule.days')}>
                  {days.map((name, i) => {
                    const on = form.weekdays.includes(i + 1);
                    return (
                      <button
                        key={i}
                        type="button"
                        class={on ? 'day active' : 'day'}
                        aria-pressed={on}
                        onClick={() => set('weekdays', toggleWeekday(form.weekdays, i + 1))}
                      >
                        {name}
                      </button>
                    );
                  })}
                </div>
                <p class="field-hint">{t('schedule.daysHint')}</p>
              </div>
            </>
          )}
          {form.mode === 'interval' && (
            <Field label={t('schedule.hours')} class="hours">
              {(p) => (
                <select {...p} value={form.hours} onChange={(e) => set('hours', e.currentTarget.value)}>
                  {!HOURS.includes(Number(form.hours)) && <option value={form.hours}>{t('schedule.hoursUnit', { n: Number(form.hours) || 0 })}</option>}
                  {HOURS.map((h) => (
                    <option key={h} value={String(h)}>
                      {t('schedule.hoursUnit', { n: h })}
                    </option>
                  ))}
                </select>
              )}
            </Field>
          )}
          {form.mode !== 'off' && <p class="field-hint">{t('schedule.catchUp')}</p>}
        </section>

        <section class="form-section">
          <h3 class="section-title">{t('projectForm.excludes')}</h3>
          <Field label={t('projectForm.excludes')} mono hint={<Rich html={rich('projectForm.excludesHint')} />} class="label-hidden">
            {(p) => (
              <textarea
                {...p}
                rows={4}
                spellcheck={false}
                value={form.excludes}
                placeholder={'cache/\n*.log'}
                onInput={(e) => set('excludes', e.currentTarget.value)}
              />
            )}
          </Field>
        </section>

        <section class="form-section">
          <h3 class="section-title">{t('common.appearance')}</h3>
          <Swatches value={form.color} onChange={(c) => set('color', c)} />
        </section>
      </form>
    </Drawer>
  );
}
