import { useEffect, useId, useRef, useState } from 'preact/hooks';
import { api, on } from '../../bridge/api';
import type { Report, Server, SetupLine } from '../../bridge/types';
import { errText } from '../../i18n/format';
import { t } from '../../i18n/i18n';
import { useAction } from '../../ui/action';
import { Dialog } from '../../ui/Dialog';
import { Icon, Spinner } from '../../ui/Icon';
import { applyArgs, canApply, canUndo, type Credentials, ownLine, undoArgs } from './setup';
import { AdminStep, PlanStep, RunStep, type WizardMode } from './SetupSteps';

export type { WizardMode } from './SetupSteps';
type Step = 'admin' | 'plan' | 'run';

interface Props {
  server: Server;
  mode: WizardMode;
  /** the wizard closed; `kept` is the server record a finished setup or undo returned */
  onClose: (kept: Server | null) => void;
}

const NO_CREDENTIALS: Credentials = {
  adminUser: 'root',
  adminPassword: '',
  mysqlUser: 'root',
  mysqlPassword: '',
  // the database server the MySQL login goes to, confirmed for the report on screen only
  dbConfirmed: false,
  skipCertCheck: false,
};

/**
 * The read-only access wizard: the administrator's login, the plan, the run
 * with its log and the outcome. The passwords live only in this dialog's state:
 * kept for a retry after Back, cleared on success, cancel and close.
 */
export function SetupWizard({ server, mode, onClose }: Props) {
  const adminForm = useId();
  const planForm = useId();
  const [step, setStep] = useState<Step>('admin');
  const [creds, setCreds] = useState<Credentials>(NO_CREDENTIALS);
  const [report, setReport] = useState<Report | null>(null);
  const { running: busy, run: call, error, setError, alive } = useAction<'inspect' | 'run'>('inline');
  const [log, setLog] = useState<SetupLine[]>([]);
  const [outcome, setOutcome] = useState<'done' | 'failed' | null>(null);
  const [kept, setKept] = useState<Server | null>(null);
  // Log lines belong to this wizard only while its own Apply or Undo runs, and only its server's.
  const listening = useRef(false);

  useEffect(() => {
    const stop = on('setup:log', (line) => {
      if (alive.current && ownLine(line, server.id, listening.current)) setLog((l) => [...l, line]);
    });
    return () => {
      listening.current = false;
      stop();
    };
  }, []);

  const setup = server.setup;
  const setCred = <K extends keyof Credentials>(k: K, v: Credentials[K]) => setCreds((c) => ({ ...c, [k]: v }));
  const forgetSecrets = () => setCreds((c) => ({ ...c, adminPassword: '', mysqlPassword: '' }));

  const close = () => {
    if (busy) return;
    forgetSecrets();
    onClose(kept);
  };

  const inspect = () => {
    if (creds.adminUser.trim() === '') return;
    void call(async () => {
      const r = await api.SetupService.Inspect(server.id, creds.adminUser, creds.adminPassword);
      if (!alive.current) return;
      setReport(r);
      setCreds((c) => ({ ...c, dbConfirmed: false, skipCertCheck: false }));
      setStep('plan');
    }, 'inspect');
  };

  const run = () => {
    if (busy) return;
    if (mode === 'apply' ? !report || !canApply(report, creds) : !canUndo(setup, creds)) return;
    void call(async () => {
      setStep('run');
      setLog([]);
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
      }
    }, 'run');
  };

  const back = () => {
    if (busy) return;
    setError(null);
    setOutcome(null);
    setStep(mode === 'apply' && step === 'run' ? 'plan' : 'admin');
  };

  const cred = { creds, setCred, busy: !!busy };
  let body;
  let footer;
  if (step === 'admin') {
    body = (
      <AdminStep
        formId={adminForm}
        server={server}
        mode={mode}
        error={error}
        onSubmit={mode === 'apply' ? inspect : run}
        {...cred}
      />
    );
    const blank = creds.adminUser.trim() === '';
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
    body = <PlanStep formId={planForm} server={server} report={report} onSubmit={run} {...cred} />;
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
    body = <RunStep mode={mode} log={log} running={busy === 'run'} outcome={outcome} error={error} />;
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
