import { useState } from 'preact/hooks';
import { api } from '../../bridge/api';
import { openURL } from '../../bridge/runtime';
import type { AutomationInfo } from '../../bridge/types';
import { rich, t } from '../../i18n/i18n';
import { notify, notifyError } from '../../state/notices';
import { Icon, Spinner } from '../../ui/Icon';
import { Panel } from '../../ui/Panel';
import { Rich } from '../../ui/Rich';
import { useAction } from '../../ui/action';
import { SecretInput } from '../../ui/SecretInput';
import { parseBotLink, telegramOptions, telegramView, warnBox } from './telegram';
import './panels.css';

interface Props {
  info: AutomationInfo;
  /** the page takes every fresh AutomationInfo */
  update: (info: AutomationInfo) => void;
}

type Call = 'connect' | 'find' | 'options' | 'test' | 'disconnect';

/** Telegram notifications: the three steps of connecting a bot and a chat, then the options. */
export function TelegramPanel({ info, update }: Props) {
  const { running: busy, run: runCall, alive } = useAction<Call>();
  // the token lives only here, and goes with the panel
  const [token, setToken] = useState('');
  // the two options asked for, shown while they are being saved
  const [want, setWant] = useState<[boolean, boolean] | null>(null);
  const tg = info.telegram;
  const bot = tg.botName;

  /**
   * One call at a time. Its AutomationInfo replaces the page's; after a failure the page reads
   * the state again, since the backend answers either the state or the error.
   */
  const run = (what: Call, call: () => Promise<AutomationInfo | null>, done?: () => void) =>
    runCall(async () => {
      try {
        const fresh = await call();
        if (!alive.current) return;
        if (fresh) update(fresh);
        done?.();
      } catch (e) {
        notifyError(e);
        try {
          const fresh = await api.AutomationService.Info();
          if (alive.current) update(fresh);
        } catch {
          // the notice above already tells the user something is wrong
        }
      } finally {
        if (alive.current) setWant(null);
      }
    }, what);

  const connect = (e: Event) => {
    e.preventDefault();
    if (!token.trim()) return;
    void run('connect', () => api.AutomationService.ConnectTelegram(token), () => setToken(''));
  };
  const find = () =>
    void run('find', () => api.AutomationService.FindTelegramChat(), () => notify('success', t('tg.chatFound')));
  const disconnect = () => void run('disconnect', () => api.AutomationService.DisconnectTelegram());
  const test = () =>
    void run(
      'test',
      async () => {
        await api.AutomationService.SendTelegramTest();
        return null;
      },
      () => notify('success', t('tg.testSent')),
    );
  const setOption = (which: 'ok' | 'warn', on: boolean) => {
    if (busy !== null) return;
    const next = telegramOptions(tg, which, on);
    setWant(next);
    void run('options', () => api.AutomationService.SetTelegramOptions(...next));
  };

  if (telegramView(info) === 'paired') {
    const [notifyOk, notifyWarn] = want ?? [tg.notifyOk, tg.notifyWarn];
    const warn = warnBox({ notifyOk, notifyWarn });
    return (
      <Panel icon="send" title={t('tg.title')} text={t('tg.text')}>
        <div class="stack" data-testid="telegram">
          <p class="tg-paired text-ok" data-testid="tg-paired">
            <Icon name="check" size={16} />
            <span class="selectable">{t('tg.connected', { chat: tg.chatTitle, bot: `@${bot}` })}</span>
          </p>
          <label class={busy ? 'checkbox disabled' : 'checkbox'}>
            <input
              type="checkbox"
              checked={notifyOk}
              disabled={busy !== null}
              onChange={(e) => setOption('ok', e.currentTarget.checked)}
            />
            <span>{t('tg.notifyOk')}</span>
          </label>
          <label class={warn.disabled || busy ? 'checkbox disabled' : 'checkbox'}>
            <input
              type="checkbox"
              checked={warn.checked}
              disabled={warn.disabled || busy !== null}
              onChange={(e) => setOption('warn', e.currentTarget.checked)}
            />
            <span>{t('tg.notifyWarn')}</span>
          </label>
          <div class="btn-row">
            <button type="button" class="btn" disabled={busy !== null} onClick={test}>
              {busy === 'test' ? <Spinner size={14} /> : <Icon name="send" size={16} />}
              {t('tg.test')}
            </button>
            <button type="button" class="btn ghost" disabled={busy !== null} onClick={disconnect}>
              {t('tg.disconnect')}
            </button>
          </div>
        </div>
      </Panel>
    );
  }

  const connected = info.telegramConnected;
  const link = connected ? parseBotLink(info.botLink, bot) : null;
  return (
    <Panel icon="send" title={t('tg.title')} text={t('tg.text')}>
      <ol class="tg-steps" data-testid="telegram">
        <li>
          <Rich block html={rich('tg.step1')} />
        </li>
        <li>
          <Rich block html={rich('tg.step2')} />
          {connected ? (
            <p class="tg-bot text-ok" data-testid="tg-bot">
              <Icon name="check" size={16} />
              <span class="selectable">@{bot}</span>
            </p>
          ) : (
            <form class="tg-token" onSubmit={connect}>
              <SecretInput
                class="mono grow"
                name="tg-token"
                value={token}
                placeholder={t('tg.tokenPlaceholder')}
                aria-label={t('tg.tokenPlaceholder')}
                onInput={(e) => setToken(e.currentTarget.value)}
              />
              <button type="submit" class="btn primary" disabled={!token.trim() || busy !== null}>
                {busy === 'connect' && <Spinner size={14} />}
                {busy === 'connect' ? t('tg.connecting') : t('tg.connect')}
              </button>
            </form>
          )}
        </li>
        <li class={connected ? undefined : 'tg-dim'} data-testid="tg-step3">
          <div>{t('tg.step3', { bot: connected ? `@${bot}` : '' })}</div>
          {connected && (
            <div class="stack tg-step3">
              {link && (
                <>
                  <div class="btn-row">
                    <button
                      type="button"
                      class="btn tg-link"
                      data-testid="tg-link"
                      onClick={() => void openURL(link.url).catch(notifyError)}
                    >
                      <Icon name="send" size={16} />
                      <span class="mono">{link.label}</span>
                    </button>
                  </div>
                  <Rich class="muted small selectable" html={rich('tg.sendCode', { command: `/start ${link.code}` })} />
                </>
              )}
              <div class="btn-row">
                <button type="button" class="btn primary" disabled={busy !== null} onClick={find}>
                  {busy === 'find' ? <Spinner size={14} /> : <Icon name="search" size={16} />}
                  {busy === 'find' ? t('tg.finding') : t('tg.findChat')}
                </button>
                <button type="button" class="btn ghost" disabled={busy !== null} onClick={disconnect}>
                  {t('tg.disconnect')}
                </button>
              </div>
            </div>
          )}
        </li>
      </ol>
    </Panel>
  );
}
