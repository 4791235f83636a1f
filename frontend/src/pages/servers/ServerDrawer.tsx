import { useEffect, useId, useState } from 'preact/hooks';
import { api } from '../../bridge/api';
import { inWindow, openDialog } from '../../bridge/runtime';
import type { AuthType, Server } from '../../bridge/types';
import { relTime } from '../../i18n/format';
import { rich, t } from '../../i18n/i18n';
import { notify, notifyError } from '../../state/notices';
import { loadProjects, runs } from '../../state/projects';
import { dropServer, putServer, servers } from '../../state/servers';
import { useStore } from '../../state/store';
import { Avatar } from '../../ui/Avatar';
import { ConfirmDelete } from '../../ui/ConfirmDelete';
import { Drawer } from '../../ui/Drawer';
import { Field } from '../../ui/Field';
import { useAction } from '../../ui/action';
import { Icon } from '../../ui/Icon';
import { useNow } from '../../ui/now';
import { Rich } from '../../ui/Rich';
import { Segments } from '../../ui/Segments';
import { StatusBadge } from '../../ui/StatusBadge';
import { Swatches } from '../../ui/Swatches';
import { checking, results, testServer } from './checks';
import { checkBadge, formOf, serverChanged, serverToSave, type ServerForm } from './rules';
import { uncoveredProjects } from './setup';
import { SetupWizard, type WizardMode } from './SetupWizard';

const TONE_CLASS = { ok: 'text-ok', warning: 'text-warn', error: 'text-error' } as const;

interface Props {
  /** the record the form starts from: a stored server, or a new one without ID */
  start: Server;
  onClose: () => void;
  /** a new server was stored: the page keeps it open by its new ID */
  onCreated: (server: Server) => void;
}

/** The server form in the side drawer. */
export function ServerDrawer({ start, onClose, onCreated }: Props) {
  const formId = useId();
  const now = useNow();
  const list = useStore(servers).list;
  const busyChecks = useStore(checking);
  const lastResults = useStore(results);
  // the record the form was built from; after a save, the record the backend returned
  const [base, setBase] = useState(start);
  const [form, setForm] = useState<ServerForm>(() => formOf(start));
  const [portError, setPortError] = useState<string | null>(null);
  const { busy, run, alive } = useAction();
  const [asking, setAsking] = useState(false);
  const [wizard, setWizard] = useState<WizardMode | null>(null);
  const projects = useStore(runs).list;

  const live = base.id ? list.find((s) => s.id === base.id) : undefined;
  const isNew = !base.id;
  // The projects tell whether a setup still leaves some of them out.
  useEffect(() => {
    if (base.id) void loadProjects();
  }, [base.id]);
  const uncovered = live ? uncoveredProjects(live, projects) : [];

  // The wizard hands back the server it switched: it replaces the listed one and is checked again.
  const wizardClosed = (kept: Server | null) => {
    setWizard(null);
    if (!kept) return;
    void loadProjects();
    putServer(kept);
    results.update((all) => {
      const next = { ...all };
      delete next[kept.id];
      return next;
    });
    void testServer(kept.id);
  };
  // A setup elsewhere that switched the login rebuilds the form from the stored record.
  useEffect(() => {
    if (live && live.user !== base.user) {
      setBase(live);
      setForm(formOf(live));
    }
  }, [live?.user]);

  const changed = serverChanged(form, formOf(base));
  const set = <K extends keyof ServerForm>(k: K, v: ServerForm[K]) => {
    setForm((f) => ({ ...f, [k]: v }));
    if (k === 'port') setPortError(null);
  };

  const save = async () => {
    if (busy || !changed) return;
    const record = serverToSave(form, live ?? base);
    if (!record) {
      setPortError(t('server.portWhole'));
      return;
    }
    await run(async () => {
      const saved = await api.ServerService.Save(record);
      putServer(saved);
      if (alive.current) {
        setBase(saved);
        setForm(formOf(saved));
        if (isNew) onCreated(saved);
      }
      if (isNew || !saved.check) void testServer(saved.id);
      else notify('success', t('common.saved'));
    });
  };

  const remove = async () => {
    if (isNew) return;
    await run(async () => {
      await api.ServerService.Delete(base.id);
      dropServer(base.id);
      notify('success', t('servers.deleted'));
      if (alive.current) onClose();
    });
  };

  const chooseKey = async () => {
    try {
      const path = await openDialog({
        title: t('server.pickKeyTitle'),
        files: true,
        folders: false,
        createFolders: false,
        showHidden: true,
      });
      if (path && alive.current) set('keyPath', path);
    } catch (e) {
      notifyError(e);
    }
  };

  const testing = !!live && !!busyChecks[live.id];
  const check = live?.check ?? null;
  const last = live ? lastResults[live.id] : undefined;
  const result = last && last.server?.id === live?.id ? last : undefined;
  const badge = checkBadge(check, testing);

  return (
    <>
      <Drawer
        title={isNew ? t('servers.new') : live?.name || base.name}
        busy={busy}
        onClose={onClose}
        lead={<Avatar name={form.name || form.host} color={form.color} />}
        extra={!isNew && <StatusBadge tone={badge.tone} text={badge.text} />}
        footer={
          <>
            {!isNew && (
              <ConfirmDelete
                question={t('server.deleteConfirm')}
                onConfirm={() => void remove()}
                disabled={busy}
                onToggle={setAsking}
              />
            )}
            <span class="spacer" />
            {!asking && !isNew && !changed && (
              <button type="button" class="btn" disabled={testing || busy} onClick={() => void testServer(base.id)}>
                {t('servers.check')}
              </button>
            )}
            {!asking && (
              <button type="submit" form={formId} class="btn primary" disabled={busy || !changed}>
                {isNew ? t('server.addAndCheck') : changed ? t('common.save') : t('common.saved')}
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
          {check && (
            <section class="form-section check-box">
              <p class="check-head">
                <span class="muted">{t('server.lastCheck')}</span>
                <span class="faint">{relTime(check.at, now)}</span>
              </p>
              {check.message && <p class={`${TONE_CLASS[check.status] ?? ''} selectable`}>{check.message}</p>}
              {check.system && (
                <p>
                  <span class="muted">{t('server.system')}: </span>
                  <span class="selectable">{check.system}</span>
                </p>
              )}
              {result?.hostname && (
                <p>
                  <span class="muted">{t('server.hostname')}: </span>
                  <span class="selectable mono">{result.hostname}</span>
                </p>
              )}
              {result?.tools && result.tools.length > 0 && (
                <ul class="tools">
                  {result.tools.map((tool) => (
                    <li key={tool.name} class={tool.found ? 'text-ok' : 'faint'}>
                      <Icon name={tool.found ? 'check' : 'x'} size={14} />
                      <span class="mono">{tool.name}</span>
                    </li>
                  ))}
                </ul>
              )}
            </section>
          )}

          <section class="form-section">
            <h3 class="section-title">{t('server.connection')}</h3>
            <Field label={t('common.name')}>
              {(p) => (
                <input {...p} type="text" value={form.name} placeholder={t('server.namePlaceholder')} onInput={(e) => set('name', e.currentTarget.value)} />
              )}
            </Field>
            <div class="field-row">
              <Field label={t('server.host')} mono class="grow">
                {(p) => (
                  <input
                    {...p}
                    type="text"
                    spellcheck={false}
                    value={form.host}
                    placeholder="203.0.113.10"
                    onInput={(e) => set('host', e.currentTarget.value)}
                  />
                )}
              </Field>
              <Field label={t('server.port')} error={portError} class="port">
                {(p) => (
                  <input {...p} type="text" inputMode="numeric" value={form.port} onInput={(e) => set('port', e.currentTarget.value)} />
                )}
              </Field>
            </div>
            <Field label={t('server.user')} mono hint={t('server.userHint')}>
              {(p) => <input {...p} type="text" spellcheck={false} value={form.user} onInput={(e) => set('user', e.currentTarget.value)} />}
            </Field>
            <div class="field">
              <span class="field-label">{t('server.login')}</span>
              <Segments<AuthType>
                label={t('server.login')}
                value={form.authType}
                options={[
                  { value: 'appkey', label: t('server.appKey') },
                  { value: 'keyfile', label: t('server.ownKey') },
                ]}
                onChange={(v) => set('authType', v)}
              />
            </div>
            {form.authType === 'keyfile' ? (
              <Field label={t('server.ownKey')} mono>
                {(p) => (
                  <div class="input-with-button">
                    <input
                      {...p}
                      type="text"
                      spellcheck={false}
                      value={form.keyPath}
                      placeholder="~/.ssh/id_ed25519"
                      onInput={(e) => set('keyPath', e.currentTarget.value)}
                    />
                    {inWindow() && (
                      <button type="button" class="btn" onClick={() => void chooseKey()}>
                        {t('common.choose')}
                      </button>
                    )}
                  </div>
                )}
              </Field>
            ) : (
              <p class="hint-line">
                <Icon name="shield-check" size={15} />
                <span>{t('server.appKeyHint')}</span>
              </p>
            )}
          </section>

          {live && (
            <section class="form-section">
              <h3 class="section-title">{t('setupw.section')}</h3>
              <div class="hint-line setup-state">
                <Icon name={live.setup ? 'shield-check' : 'shield'} size={16} class={live.setup ? 'text-ok' : 'text-warn'} />
                {live.setup ? (
                  <Rich html={rich('setupw.done', { when: relTime(live.setup.at, now) })} />
                ) : (
                  <Rich html={rich('setupw.current', { user: live.user })} />
                )}
              </div>
              {uncovered.length > 0 && (
                <div class="hint-line setup-state">
                  <Icon name="alert" size={16} class="text-warn" />
                  <Rich html={rich('setupw.again', { names: uncovered.map((p) => p.name).join(', ') })} />
                </div>
              )}
              <div class="btn-row">
                {live.setup ? (
                  <>
                    {uncovered.length > 0 && (
                      <button type="button" class="btn small" disabled={busy} onClick={() => setWizard('apply')}>
                        <Icon name="shield" size={15} />
                        {t('setupw.againStart')}
                      </button>
                    )}
                    <button type="button" class="btn small" disabled={busy} onClick={() => setWizard('undo')}>
                      {t('setupw.undoStart')}
                    </button>
                  </>
                ) : (
                  <button type="button" class="btn small" disabled={busy} onClick={() => setWizard('apply')}>
                    <Icon name="shield" size={15} />
                    {t('setupw.start')}
                  </button>
                )}
              </div>
            </section>
          )}

          <section class="form-section">
            <h3 class="section-title">{t('common.appearance')}</h3>
            <Swatches value={form.color} onChange={(c) => set('color', c)} />
            <Field label={t('common.notes')}>
              {(p) => (
                <textarea {...p} rows={3} value={form.notes} placeholder={t('server.notesPlaceholder')} onInput={(e) => set('notes', e.currentTarget.value)} />
              )}
            </Field>
          </section>
        </form>
      </Drawer>
      {wizard && live && <SetupWizard server={live} mode={wizard} onClose={wizardClosed} />}
    </>
  );
}
