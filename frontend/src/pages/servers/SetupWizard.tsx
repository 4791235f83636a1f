import { useEffect, useId, useRef, useState } from 'preact/hooks';
import { api, on } from '../../bridge/api';
import type { Report, Server, SetupLine } from '../../bridge/types';
import { errText } from '../../i18n/format';
import { rich, t } from '../../i18n/i18n';
import { Collapsible } from '../../ui/Collapsible';
import { Dialog } from '../../ui/Dialog';
import { Field } from '../../ui/Field';
import { Icon, Spinner } from '../../ui/Icon';
import { Rich } from '../../ui/Rich';
import { applyArgs, canApply, canUndo, needsMySQL, ownLine, planLines, reportDbTarget, systemName, undoArgs, undoDbTarget, undoNeedsMySQL } from './setup';

export type WizardMode = 'apply' | 'undo';
type Step = 'admin' | 'plan' | 'run';

const LEVEL_ICON = { ok: 'check', error: 'x', info: 'info' } as const;

interface Props {
  server: Server;
  mode: WizardMode;
  /** the wizard closed; `kept` is the server record a finished setup or undo returned */
  onClose: (kept: Server | null) => void;
}

/**
 * The read-only access wizard: the administrator's login, the plan, the run
 * with its log and the outcome. The passwords live only in this dialog's state:
 * kept for a retry after Back, cleared on success, cancel and close.
 */
export function SetupWizard({ server, mode, onClose }: Props) {
  const adminForm = useId();
  const planForm = useId();
  const [step, setStep] = useState<Step>('admin');
  const [adminUser, setAdminUser] = useState('root');
  const [adminPassword, setAdminPassword] = useState('');
  const [mysqlUser, setMysqlUser] = useState('root');
  const [mysqlPassword, setMysqlPassword] = useState('');
  // The database server the MySQL login goes to, confirmed for the report on screen only.
  const [dbConfirmed, setDbConfirmed] = useState(false);
  const [skipCertCheck, setSkipCertCheck] = useState(false);
  const [report, setReport] = useState<Report | null>(null);
  const [busy, setBusy] = useState<'inspect' | 'run' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [log, setLog] = useState<SetupLine[]>([]);
  const [outcome, setOutcome] = useState<'done' | 'failed' | null>(null);
  const [kept, setKept] = useState<Server | null>(null);
  const calling = useRef(false);
  // Log lines belong to this wizard only while its own Apply or Undo runs, and only its server's.
  const listening = useRef(false);
  const alive = useRef(true);

  useEffect(() => {
    const stop = on('setup:log', (line) => {
      if (alive.current && ownLine(line, server.id, listening.current)) setLog((l) => [...l, line]);
    });
    return () => {
      alive.current = false;
      listening.current = false;
      stop();
    };
  }, []);

  const setup = server.setup;
  const creds = { adminUser, adminPassword, mysqlUser, mysqlPassword, dbConfirmed, skipCertCheck };
  const forgetSecrets = () => {
    setAdminPassword('');
    setMysqlPassword('');
  };

  const close = () => {
    if (calling.current) return;
    forgetSecrets();
    onClose(kept);
  };

  const inspect = async () => {
    if (calling.current || adminUser.trim() === '') return;
    calling.current = true;
    setBusy('inspect');
    setError(null);
    try {
      const r = await api.SetupService.Inspect(server.id, adminUser, adminPassword);
      if (!alive.current) return;
      setReport(r);
      setDbConfirmed(false);
      setSkipCertCheck(false);
      setStep('plan');
    } catch (e) {
      if (alive.current) setError(errText(e));
    } finally {
      calling.current = false;
      if (alive.current) setBusy(null);
    }
  };

  const run = async () => {
    if (calling.current) return;
    if (mode === 'apply' ? !report || !canApply(report, creds) : !canUndo(setup, creds)) return;
    calling.current = true;
    setBusy('run');
    setStep('run');
    setLog([]);
    setError(null);
    setOutcome(null);
    listening.current = true;
    try {
      const saved =
        mode === 'apply'
          ? await api.SetupService.Apply(...applyArgs(server.id, report!, creds))
          : await api.SetupService.Undo(...undoArgs(server.id, setup, creds));
      if (!alive.current) return;
      forgetSecrets();
      setKept(saved);
      setOutcome('done');
    } catch (e) {
      if (!alive.current) return;
      setError(errText(e));
      setOutcome('failed');
    } finally {
      listening.current = false;
      calling.current = false;
      if (alive.current) setBusy(null);
    }
  };

  const back = () => {
    if (calling.current) return;
    setError(null);
    setOutcome(null);
    setStep(mode === 'apply' && step === 'run' ? 'plan' : 'admin');
  };

  const mysqlFields = (
    <div class="field-row">
      <Field label={t('setupw.mysqlUser')} mono class="grow">
        {(p) => (
          <input
            {...p}
            type="text"
            autocomplete="off"
            spellcheck={false}
            placeholder={t('setupw.mysqlUser')}
            value={mysqlUser}
            disabled={!!busy}
            onInput={(e) => setMysqlUser(e.currentTarget.value)}
          />
        )}
      </Field>
      <Field label={t('setupw.mysqlPassword')} class="grow">
        {(p) => (
          <input
            {...p}
            type="password"
            autocomplete="new-password"
            placeholder={t('setupw.mysqlPassword')}
            value={mysqlPassword}
            disabled={!!busy}
            onInput={(e) => setMysqlPassword(e.currentTarget.value)}
          />
        )}
      </Field>
    </div>
  );

  // The database server named before the password fields: confirmed by the user, and its
  // certificate checked unless the user says otherwise.
  const dbConfirm = (target: string) => (
    <label class={busy ? 'checkbox disabled setup-confirm' : 'checkbox setup-confirm'}>
      <input type="checkbox" checked={dbConfirmed} disabled={!!busy} onChange={(e) => setDbConfirmed(e.currentTarget.checked)} />
      <span>{t('setupw.dbConfirm', { server: target })}</span>
    </label>
  );
  const certOption = (
    <label class={busy ? 'checkbox disabled setup-confirm' : 'checkbox setup-confirm'}>
      <input type="checkbox" checked={skipCertCheck} disabled={!!busy} onChange={(e) => setSkipCertCheck(e.currentTarget.checked)} />
      <span>{t('setupw.skipCert')}</span>
    </label>
  );

  let body;
  let footer;
  if (step === 'admin') {
    const undoMySQL = mode === 'undo' && undoNeedsMySQL(setup);
    body = (
      <form
        id={adminForm}
        class="setup-step"
        onSubmit={(e) => {
          e.preventDefault();
          void (mode === 'apply' ? inspect() : run());
        }}
      >
        {mode === 'apply' ? (
          <>
            <p>{t('setupw.intro')}</p>
            <ul class="setup-points">
              {(['setupw.do1', 'setupw.do2', 'setupw.do3', 'setupw.do4'] as const).map((k) => (
                <li key={k}>
                  <Rich html={rich(k)} />
                </li>
              ))}
            </ul>
          </>
        ) : (
          <p>{t('setupw.undoIntro', { user: setup?.prevUser ?? server.user })}</p>
        )}
        <div class="field-row">
          <Field label={t('setupw.adminUser')} mono class="grow">
            {(p) => (
              <input
                {...p}
                type="text"
                autocomplete="off"
                spellcheck={false}
                value={adminUser}
                disabled={!!busy}
                onInput={(e) => setAdminUser(e.currentTarget.value)}
              />
            )}
          </Field>
          <Field label={t('setupw.adminPassword')} class="grow">
            {(p) => (
              <input
                {...p}
                type="password"
                autocomplete="new-password"
                data-autofocus
                value={adminPassword}
                disabled={!!busy}
                onInput={(e) => setAdminPassword(e.currentTarget.value)}
              />
            )}
          </Field>
        </div>
        <p class="hint-line">
          <Icon name="lock" size={15} />
          <span>{t('setupw.adminHint')}</span>
        </p>
        {mode === 'undo' &&
          (undoMySQL ? (
            <div class="setup-mysql">
              <p class="hint-line">
                <Icon name="database" size={15} />
                <span>{t('setupw.mysqlUndoNeeded', { host: undoDbTarget(setup) })}</span>
              </p>
              {dbConfirm(undoDbTarget(setup))}
              {mysqlFields}
              {certOption}
            </div>
          ) : (
            <Collapsible title={t('setupw.mysqlOptional')}>{mysqlFields}</Collapsible>
          ))}
        {error && (
          <p class="field-error selectable" role="alert">
            {error}
          </p>
        )}
      </form>
    );
    const blank = adminUser.trim() === '';
    footer = (
      <>
        <button type="button" class="btn" disabled={!!busy} onClick={close}>
          {t('common.cancel')}
        </button>
        {mode === 'apply' ? (
          <button type="submit" form={adminForm} class="btn primary" disabled={!!busy || blank}>
            {busy ? <Spinner size={15} /> : null}
            {t(busy ? 'setupw.checking' : 'setupw.check')}
          </button>
        ) : (
          <button type="submit" form={adminForm} class="btn danger" disabled={!!busy || !canUndo(setup, creds)}>
            {t('setupw.undo')}
          </button>
        )}
      </>
    );
  } else if (step === 'plan' && report) {
    const lines = planLines(report, server);
    const my = needsMySQL(report);
    const target = reportDbTarget(report);
    body = (
      <form
        id={planForm}
        class="setup-step"
        onSubmit={(e) => {
          e.preventDefault();
          void run();
        }}
      >
        <p>{t('setupw.plan', { os: systemName(report) })}</p>
        <ul class="setup-plan">
          {lines.map((l, i) => (
            <li key={i} class={l.problem ? 'text-error' : l.warning ? 'text-warn' : undefined}>
              <Icon name={l.problem || l.warning ? 'alert' : 'check'} size={15} class={l.problem || l.warning ? undefined : 'text-ok'} />
              <span class="selectable">{t(l.key, l.values)}</span>
            </li>
          ))}
        </ul>
        {my && (
          <div class="setup-mysql">
            <p class="hint-line">
              <Icon name="database" size={15} />
              <span>{t('setupw.mysqlNeeded')}</span>
            </p>
            {target && dbConfirm(target)}
            {mysqlFields}
            {target && certOption}
          </div>
        )}
      </form>
    );
    footer = (
      <>
        <button type="button" class="btn" onClick={back}>
          {t('setupw.back')}
        </button>
        <button type="submit" form={planForm} class="btn primary" disabled={!!busy || !canApply(report, creds)}>
          <Icon name="shield" size={15} />
          {t('setupw.apply')}
        </button>
      </>
    );
  } else {
    body = (
      <div class="setup-step">
        <div class="log setup-log" role="log" aria-live="polite">
          {log.map((l, i) => (
            <div key={i} class={`log-line lvl-${l.level}`}>
              <Icon name={LEVEL_ICON[l.level] ?? 'info'} size={14} class="setup-log-icon" />
              <span class="log-text">{l.text}</span>
            </div>
          ))}
          {busy === 'run' && (
            <div class="log-line lvl-info">
              <Spinner size={14} />
              <span class="log-text">{t('setupw.working')}</span>
            </div>
          )}
        </div>
        {outcome === 'done' && (
          <p class="setup-outcome text-ok">
            <Icon name="check-circle" size={18} />
            <span>{t(mode === 'apply' ? 'setupw.success' : 'setupw.undoSuccess')}</span>
          </p>
        )}
        {outcome === 'failed' && error && (
          <p class="field-error selectable" role="alert">
            {error}
          </p>
        )}
      </div>
    );
    footer = (
      <>
        {outcome === 'failed' && (
          <button type="button" class="btn" onClick={back}>
            {t('setupw.back')}
          </button>
        )}
        <button type="button" class={outcome === 'done' ? 'btn primary' : 'btn'} disabled={!!busy} onClick={close}>
          {t('common.close')}
        </button>
      </>
    );
  }

  return (
    <Dialog title={t(mode === 'apply' ? 'setupw.title' : 'setupw.undoTitle')} width={620} busy={!!busy} onClose={close} footer={footer}>
      {body}
    </Dialog>
  );
}
