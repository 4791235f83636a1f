import { useEffect, useRef, useState } from 'preact/hooks';
import { api, on } from '../bridge/api';
import { copyText } from '../bridge/runtime';
import type { AppInfo, ArchiveInfo, AutomationInfo, CopyTarget, Server } from '../bridge/types';
import { getLang, LANGS, t } from '../i18n/i18n';
import { switchLanguage } from '../state/app';
import { notify, notifyError } from '../state/notices';
import { Field } from '../ui/Field';
import { Icon } from '../ui/Icon';
import { PageHeader } from '../ui/PageHeader';
import { Panel } from '../ui/Panel';
import { Segments } from '../ui/Segments';
import { useAlive } from '../ui/alive';
import { ArchivePanel } from './settings/ArchivePanel';
import { CopiesPanel } from './settings/CopiesPanel';
import { PasswordPanel } from './settings/PasswordPanel';
import { RetentionPanel } from './settings/RetentionPanel';
import { TelegramPanel } from './settings/TelegramPanel';
import { UpdatesPanel } from './settings/UpdatesPanel';
import { backendCalls, Follower, loadSettings, REREAD_ON } from './settings/load';
import { aboutLine, backgroundView } from './settings/rules';

// the choices of the run limits (the program accepts 1–16)
const RUN_LIMITS = Array.from({ length: 16 }, (_, i) => i + 1);

export function SettingsPage() {
  const alive = useAlive();
  const [app, setApp] = useState<AppInfo | null>(null);
  const [archive, setArchive] = useState<ArchiveInfo | null>(null);
  const [auto, setAuto] = useState<AutomationInfo | null>(null);
  // the state asked for, shown while the call runs
  const [autoWant, setAutoWant] = useState<boolean | null>(null);
  // the archive copies and the servers, for the copies panel
  const [copies, setCopies] = useState<CopyTarget[] | null>(null);
  const [servers, setServers] = useState<Server[] | null>(null);

  // The archive and its copies follow what backups do while the page is open.
  const follower = useRef<Follower | null>(null);
  follower.current ??= new Follower(
    backendCalls,
    (part) => {
      if (part.archive) setArchive(part.archive);
      if (part.copies) setCopies(part.copies);
    },
    () => alive.current,
  );
  const follow = follower.current;

  // One after another; the first failure ends the sequence with its notice.
  useEffect(() => {
    const offs = REREAD_ON.map((event) => on(event, () => follow.heard()));
    loadSettings(
      backendCalls,
      (part) => {
        if (part.app) setApp(part.app);
        if (part.archive) setArchive(part.archive);
        if (part.auto) setAuto(part.auto);
        if (part.copies) setCopies(part.copies);
        if (part.servers) setServers(part.servers);
      },
      () => alive.current,
    )
      .catch(notifyError)
      .finally(() => follow.start());
    return () => {
      for (const off of offs) off();
    };
  }, []);

  const reloadArchive = () => follow.read('archive');

  const setAutostart = async (on: boolean) => {
    setAutoWant(on);
    try {
      await api.AutomationService.SetAutostart(on);
    } catch (e) {
      notifyError(e);
    }
    try {
      const au = await api.AutomationService.Info();
      if (alive.current) setAuto(au);
    } catch (e) {
      notifyError(e);
    } finally {
      if (alive.current) setAutoWant(null);
    }
  };

  // the switch asked for, shown while the call runs
  const [notifyWant, setNotifyWant] = useState<boolean | null>(null);
  const setDesktopNotify = async (on: boolean) => {
    setNotifyWant(on);
    try {
      const au = await api.AutomationService.SetDesktopNotify(on);
      if (alive.current) setAuto(au);
    } catch (e) {
      notifyError(e);
    } finally {
      if (alive.current) setNotifyWant(null);
    }
  };

  // the limits asked for, shown while the call runs
  const [limitsWant, setLimitsWant] = useState<[number, number] | null>(null);
  const setRunLimits = async (total: number, perServer: number) => {
    setLimitsWant([total, perServer]);
    try {
      const au = await api.AutomationService.SetRunLimits(total, perServer);
      if (alive.current) setAuto(au);
    } catch (e) {
      notifyError(e);
    } finally {
      if (alive.current) setLimitsWant(null);
    }
  };

  const call = (fn: () => Promise<unknown>) => () => void fn().catch(notifyError);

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

        {auto && (
          <Panel icon="power" title={t('settings.background')} text={t('settings.backgroundText')}>
            <label class={auto.autostartSupported ? 'checkbox' : 'checkbox disabled'}>
              <input
                type="checkbox"
                checked={autoWant ?? auto.autostart}
                disabled={!auto.autostartSupported || autoWant !== null}
                onChange={(e) => void setAutostart(e.currentTarget.checked)}
              />
              <span>{t('settings.autostart')}</span>
            </label>
            {backgroundView(auto).notifySwitch && (
              <label class="checkbox">
                <input
                  type="checkbox"
                  data-testid="desktop-notify-ok"
                  checked={notifyWant ?? auto.desktopNotifyOk}
                  disabled={notifyWant !== null}
                  onChange={(e) => void setDesktopNotify(e.currentTarget.checked)}
                />
                <span>{t('settings.desktopNotifyOk')}</span>
              </label>
            )}
            <div class="field-row run-limits">
              {(
                [
                  ['parallel-runs', 'settings.parallelRuns', 0],
                  ['runs-per-server', 'settings.runsPerServer', 1],
                ] as const
              ).map(([id, label, i]) => {
                const now: [number, number] = limitsWant ?? [auto.parallelRuns, auto.runsPerServer];
                return (
                  <Field key={id} label={t(label)}>
                    {(p) => (
                      <select
                        {...p}
                        data-testid={id}
                        value={String(now[i])}
                        disabled={limitsWant !== null}
                        onChange={(e) => {
                          const next: [number, number] = [...now];
                          next[i] = Number(e.currentTarget.value);
                          void setRunLimits(next[0], next[1]);
                        }}
                      >
                        {RUN_LIMITS.map((n) => (
                          <option key={n} value={String(n)}>
                            {n}
                          </option>
                        ))}
                      </select>
                    )}
                  </Field>
                );
              })}
            </div>
            <p class="hint-line">{t('settings.runLimitsHint')}</p>
            {backgroundView(auto).noTray && (
              <p class="hint-line warn-line" data-testid="no-tray">
                {t('settings.noTray')}
              </p>
            )}
          </Panel>
        )}

        <UpdatesPanel />

        {auto && <TelegramPanel info={auto} update={setAuto} />}

        {archive && (
          <ArchivePanel
            info={archive}
            reload={reloadArchive}
            checked={(c) => {
              follow.changed('archive');
              setArchive((a) => a && { ...a, lastCheck: c });
            }}
          />
        )}

        {archive && copies && servers && (
          <CopiesPanel copies={copies} servers={servers} archiveExists={archive.exists} reload={() => follow.read('copies')} />
        )}

        {archive && <PasswordPanel key={archive.path} info={archive} reload={reloadArchive} />}

        {archive && (
          <RetentionPanel
            info={archive}
            saved={(next) => {
              follow.changed('archive');
              setArchive(next);
            }}
          />
        )}

        {archive && (
          <Panel icon="drive" title={t('settings.workDir')} text={t('settings.workDirText')}>
            <div class="path-row">
              <span class="code-box selectable grow">{archive.workDir}</span>
              <button type="button" class="btn" onClick={call(() => api.ArchiveService.OpenWorkDir())}>
                {t('settings.openFolder')}
              </button>
            </div>
          </Panel>
        )}

        {app && (
          <Panel icon="key" title={t('settings.appKey')} text={t('settings.appKeyText')}>
            <div class="stack">
              <div class="code-box selectable" data-testid="public-key">
                {app.publicKey}
              </div>
              <div class="path-row">
                <button
                  type="button"
                  class="btn"
                  onClick={call(async () => {
                    await copyText(app.publicKey);
                    notify('success', t('key.copied'));
                  })}
                >
                  <Icon name="copy" size={16} />
                  {t('settings.copyPublicKey')}
                </button>
                <span class="mono faint small-mono selectable">{app.keyPath}</span>
              </div>
            </div>
          </Panel>
        )}

        {app && (
          <Panel icon="folder" title={t('settings.dataDir')} text={t('settings.dataDirText')}>
            <div class="path-row">
              <span class="code-box selectable grow">{app.dataDir}</span>
              <button type="button" class="btn" onClick={call(() => api.AppService.OpenDataDir())}>
                {t('settings.openFolder')}
              </button>
            </div>
          </Panel>
        )}

        {app && (
          <Panel
            icon="info"
            title={t('settings.about')}
            text={
              <span class="selectable" data-testid="about">
                {aboutLine(app, archive)}
              </span>
            }
          />
        )}
      </div>
    </div>
  );
}
