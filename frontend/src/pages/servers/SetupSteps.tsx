// The steps of the read-only access wizard: the administrator's login, the plan, and the run
// with its log. The wizard holds the state; each step draws its part and reports what is typed.

import type { ComponentChildren, JSX } from 'preact';
import type { Report, Server, SetupLine } from '../../bridge/types';
import { rich, t } from '../../i18n/i18n';
import { Collapsible } from '../../ui/Collapsible';
import { Field } from '../../ui/Field';
import { Icon, Spinner } from '../../ui/Icon';
import { Rich } from '../../ui/Rich';
import { SecretInput } from '../../ui/SecretInput';
import { type Credentials, needsMySQL, planLines, reportDbTarget, systemName, undoDbTarget, undoNeedsMySQL } from './setup';

export type WizardMode = 'apply' | 'undo';

const LEVEL_ICON = { ok: 'check', error: 'x', info: 'info' } as const;

interface CredProps {
  creds: Credentials;
  setCred: <K extends keyof Credentials>(k: K, v: Credentials[K]) => void;
  /** a call runs: nothing can be typed */
  busy: boolean;
}

/** A login name: typed as it is, without spelling aids. */
function LoginInput(props: Omit<JSX.InputHTMLAttributes<HTMLInputElement>, 'type'>) {
  return <input {...props} type="text" autocomplete="off" spellcheck={false} />;
}

/**
 * A login and its password: the administrator's, whose password field takes the focus, or the
 * MySQL one, used to grant the backup account its rights.
 */
function LoginFields({ admin, creds, setCred, busy }: CredProps & { admin?: boolean }) {
  const [user, password] = admin ? (['adminUser', 'adminPassword'] as const) : (['mysqlUser', 'mysqlPassword'] as const);
  return (
    <div class="field-row">
      <Field label={t(`setupw.${user}`)} mono class="grow">
        {(p) => (
          <LoginInput
            {...p}
            placeholder={admin ? undefined : t(`setupw.${user}`)}
            value={creds[user]}
            disabled={busy}
            onInput={(e) => setCred(user, e.currentTarget.value)}
          />
        )}
      </Field>
      <Field label={t(`setupw.${password}`)} class="grow">
        {(p) => (
          <SecretInput
            {...p}
            data-autofocus={admin || undefined}
            placeholder={admin ? undefined : t(`setupw.${password}`)}
            value={creds[password]}
            disabled={busy}
            onInput={(e) => setCred(password, e.currentTarget.value)}
          />
        )}
      </Field>
    </div>
  );
}

/**
 * The database server named before the password fields, confirmed by the user (when `target`
 * is known), and its certificate checked unless the user says otherwise.
 */
function MysqlLogin({ target, ...cred }: CredProps & { target: string }) {
  const { creds, setCred, busy } = cred;
  const boxClass = busy ? 'checkbox disabled setup-confirm' : 'checkbox setup-confirm';
  return (
    <>
      {target && (
        <label class={boxClass}>
          <input type="checkbox" checked={creds.dbConfirmed} disabled={busy} onChange={(e) => setCred('dbConfirmed', e.currentTarget.checked)} />
          <span>{t('setupw.dbConfirm', { server: target })}</span>
        </label>
      )}
      <LoginFields {...cred} />
      {target && (
        <label class={boxClass}>
          <input type="checkbox" checked={creds.skipCertCheck} disabled={busy} onChange={(e) => setCred('skipCertCheck', e.currentTarget.checked)} />
          <span>{t('setupw.skipCert')}</span>
        </label>
      )}
    </>
  );
}

function ErrorLine({ error }: { error: string | null }) {
  return error ? (
    <p class="field-error selectable" role="alert">
      {error}
    </p>
  ) : null;
}

/** A step whose Enter and submit button (in the dialog's footer, by the form's ID) go on. */
function StepForm({ formId, onSubmit, children }: { formId: string; onSubmit: () => void; children: ComponentChildren }) {
  return (
    <form
      id={formId}
      class="setup-step"
      onSubmit={(e) => {
        e.preventDefault();
        onSubmit();
      }}
    >
      {children}
    </form>
  );
}

interface AdminProps extends CredProps {
  formId: string;
  server: Server;
  mode: WizardMode;
  error: string | null;
  onSubmit: () => void;
}

/** The administrator's login; undoing may also need the MySQL login. */
export function AdminStep({ formId, server, mode, error, onSubmit, ...cred }: AdminProps) {
  const setup = server.setup;
  return (
    <StepForm formId={formId} onSubmit={onSubmit}>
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
      <LoginFields admin {...cred} />
      <p class="hint-line">
        <Icon name="lock" size={15} />
        <span>{t('setupw.adminHint')}</span>
      </p>
      {mode === 'undo' &&
        (undoNeedsMySQL(setup) ? (
          <div class="setup-mysql">
            <p class="hint-line">
              <Icon name="database" size={15} />
              <span>{t('setupw.mysqlUndoNeeded', { host: undoDbTarget(setup) })}</span>
            </p>
            <MysqlLogin target={undoDbTarget(setup)} {...cred} />
          </div>
        ) : (
          <Collapsible title={t('setupw.mysqlOptional')}>
            <LoginFields {...cred} />
          </Collapsible>
        ))}
      <ErrorLine error={error} />
    </StepForm>
  );
}

interface PlanProps extends CredProps {
  formId: string;
  server: Server;
  report: Report;
  onSubmit: () => void;
}

/** What the setup will do on the server, with the MySQL login when the databases need one. */
export function PlanStep({ formId, server, report, onSubmit, ...cred }: PlanProps) {
  return (
    <StepForm formId={formId} onSubmit={onSubmit}>
      <p>{t('setupw.plan', { os: systemName(report) })}</p>
      <ul class="setup-plan">
        {planLines(report, server).map((l, i) => (
          <li key={i} class={l.problem ? 'text-error' : l.warning ? 'text-warn' : undefined}>
            <Icon name={l.problem || l.warning ? 'alert' : 'check'} size={15} class={l.problem || l.warning ? undefined : 'text-ok'} />
            <span class="selectable">{t(l.key, l.values)}</span>
          </li>
        ))}
      </ul>
      {needsMySQL(report) && (
        <div class="setup-mysql">
          <p class="hint-line">
            <Icon name="database" size={15} />
            <span>{t('setupw.mysqlNeeded')}</span>
          </p>
          <MysqlLogin target={reportDbTarget(report)} {...cred} />
        </div>
      )}
    </StepForm>
  );
}

interface RunProps {
  mode: WizardMode;
  log: SetupLine[];
  running: boolean;
  outcome: 'done' | 'failed' | null;
  error: string | null;
}

/** The run: its log as it comes, then the outcome. */
export function RunStep({ mode, log, running, outcome, error }: RunProps) {
  return (
    <div class="setup-step">
      <div class="log setup-log" role="log" aria-live="polite">
        {log.map((l, i) => (
          <div key={i} class={`log-line lvl-${l.level}`}>
            <Icon name={LEVEL_ICON[l.level] ?? 'info'} size={14} class="setup-log-icon" />
            <span class="log-text">{l.text}</span>
          </div>
        ))}
        {running && (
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
      {outcome === 'failed' && <ErrorLine error={error} />}
    </div>
  );
}
