import { describe, expect, it } from 'vitest';
import { botLink, parseBotLink, telegramOptions, telegramView, warnBox } from './telegram';

describe("the bot's link", () => {
  const code = '0f3a9c1d2e4b5a6978c0d1e2f3a4b5c6';
  it('is built again from the checked parts', () => {
    expect(parseBotLink(`https://t.me/quorvel_bot?start=${code}`, 'quorvel_bot')).toEqual({
      bot: 'quorvel_bot',
      code,
      url: `https://t.me/quorvel_bot?start=${code}`,
      label: `t.me/quorvel_bot?start=${code}`,
    });
  });

  it.each([
    ['empty', ''],
    ['no code', 'https://t.me/quorvel_bot'],
    ['empty code', 'https://t.me/quorvel_bot?start='],
    ['plain http', `http://t.me/quorvel_bot?start=${code}`],
    ['another host', `https://t.me.example.com/quorvel_bot?start=${code}`],
    ['a user in the address', `https://x@t.me/quorvel_bot?start=${code}`],
    ['a path after the name', `https://t.me/quorvel_bot/x?start=${code}`],
    ['name too short', `https://t.me/qbot?start=${code}`],
    ['name too long', `https://t.me/${'b'.repeat(33)}?start=${code}`],
    ['markup in the name', `https://t.me/<b>bot</b>?start=${code}`],
    ['a second parameter', `https://t.me/quorvel_bot?start=${code}&x=1`],
    ['a fragment', `https://t.me/quorvel_bot?start=${code}#x`],
    ['code with a space', 'https://t.me/quorvel_bot?start=ab cd'],
    ['code with an escape', 'https://t.me/quorvel_bot?start=ab%20cd'],
    ['code too long', `https://t.me/quorvel_bot?start=${'c'.repeat(65)}`],
    ['another bot than the connected one', `https://t.me/other_bot?start=${code}`],
    ['a javascript address', 'javascript:alert(1)//https://t.me/quorvel_bot?start=x'],
  ])('%s → no link', (_name, link) => {
    expect(parseBotLink(link, 'quorvel_bot')).toBeNull();
  });

  it.each([
    ['abcde', 'x', true],
    ['a'.repeat(32), 'c'.repeat(64), true],
    ['Bot_1', 'A-b_9', true],
    ['abcd', 'x', false],
    ['abc-de', 'x', false],
    ['abcde', '', false],
    ['abcde', 'a.b', false],
  ])('bot %j, code %j → %s', (bot, code, ok) => {
    expect(botLink(bot, code) !== null).toBe(ok);
  });
});

describe('the panel', () => {
  const tg = (chatId: number) => ({ botName: 'quorvel_bot', chatId, chatTitle: 'Anna', notifyOk: false, notifyWarn: false });
  it.each([
    [false, 0, 'steps'],
    [true, 0, 'steps'],
    [true, 42, 'paired'],
    [true, -1001, 'paired'],
  ] as const)('bot connected %s, chat %d → %s', (connected, chat, view) => {
    expect(telegramView({ telegramConnected: connected, telegram: tg(chat) })).toBe(view);
  });

  it.each([
    [false, false, { checked: false, disabled: false }],
    [false, true, { checked: true, disabled: false }],
    [true, false, { checked: true, disabled: true }],
    [true, true, { checked: true, disabled: true }],
  ])('success %s, warnings %s → warning box %j', (notifyOk, notifyWarn, box) => {
    expect(warnBox({ notifyOk, notifyWarn })).toEqual(box);
  });

  it.each([
    ['ok', true, { notifyOk: false, notifyWarn: true }, [true, true]],
    ['ok', false, { notifyOk: true, notifyWarn: false }, [false, false]],
    ['warn', true, { notifyOk: false, notifyWarn: false }, [false, true]],
    ['warn', false, { notifyOk: false, notifyWarn: true }, [false, false]],
  ] as const)('%s set to %s from %j sends %j', (which, on, stored, sent) => {
    expect(telegramOptions(stored, which, on)).toEqual(sent);
  });
});
