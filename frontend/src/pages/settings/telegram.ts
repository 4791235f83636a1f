// The Telegram panel's pure rules: which view it shows, the bot's link with the pairing code, and
// the two notification boxes.
import type { AutomationInfo, TelegramSettings } from '../../bridge/types';

/** A bot's user name as Telegram gives them. */
const BOT_NAME = /^[A-Za-z0-9_]{5,32}$/;
/** A pairing code as the backend makes them. */
const CODE = /^[A-Za-z0-9_-]{1,64}$/;
const LINK = /^https:\/\/t\.me\/([^/?#]+)\?start=([^&#]+)$/;

export interface BotLink {
  bot: string;
  code: string;
  /** the address that is opened */
  url: string;
  /** the address as the button shows it */
  label: string;
}

/** The link to `bot` that starts a chat with `code`; null when either is not of its form. */
export function botLink(bot: string, code: string): BotLink | null {
  if (!BOT_NAME.test(bot) || !CODE.test(code)) return null;
  const label = `t.me/${bot}?start=${code}`;
  return { bot, code, url: `https://${label}`, label };
}

/**
 * The backend's link taken apart and built again from its checked parts; anything else (another
 * host, another scheme, a name or code out of form, a link for another bot) is no link.
 */
export function parseBotLink(link: string | null | undefined, botName: string): BotLink | null {
  const m = LINK.exec(link ?? '');
  if (!m || m[1] !== botName) return null;
  return botLink(m[1], m[2]);
}

/** "paired": a chat gets the messages; "steps": the three steps of connecting. */
export function telegramView(info: Pick<AutomationInfo, 'telegramConnected' | 'telegram'>): 'paired' | 'steps' {
  return info.telegramConnected && info.telegram.chatId !== 0 ? 'paired' : 'steps';
}

/** Success messages include those with warnings: the warning box is then ticked and fixed. */
export function warnBox(tg: Pick<TelegramSettings, 'notifyOk' | 'notifyWarn'>): { checked: boolean; disabled: boolean } {
  return { checked: tg.notifyOk || tg.notifyWarn, disabled: tg.notifyOk };
}

/** The two options to send when one box changes; the other keeps its stored value. */
export function telegramOptions(
  tg: Pick<TelegramSettings, 'notifyOk' | 'notifyWarn'>,
  which: 'ok' | 'warn',
  on: boolean,
): [notifyOk: boolean, notifyWarn: boolean] {
  return which === 'ok' ? [on, tg.notifyWarn] : [tg.notifyOk, on];
}
