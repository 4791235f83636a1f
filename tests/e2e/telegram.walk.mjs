// The Telegram panel of the Settings screen over `quorvel --serve`, in each language, against the
// stand-in Bot API (tests/e2e/bot_api_launcher): a token that is no token, one Telegram refuses, a
// bot connected with its link and pairing code, a search before anybody wrote, a "/start CODE"
// from a group (no pairing), the same from a private chat (paired, greeting sent), the two
// options, a test message and disconnecting. The updates panel of this build without update keys
// says so. Every state is checked by axe-core and left as a screenshot; the token reaches neither the configuration, the
// backend's error output nor the page.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';

import { launchBrowser, startBackend, tempDir } from './backend.mjs';
import { callBackend, catalog, said, saidStart, waitUntil } from './desk.mjs';
import { axeFindings } from './axe.mjs';
import { screenshot } from './screenshots.mjs';
import { texts } from './texts.mjs';

const BOT = 'quorvel_walk_bot';

/** The stand-in Bot API: its address, `reply(status, body)`, `requests()` and `stop()`. */
async function startBotAPI() {
  const launcher = process.env.QV_BOT_API_LAUNCHER;
  if (!launcher) throw new Error('QV_BOT_API_LAUNCHER must name the Bot API launcher');
  const proc = spawn(launcher, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = [];
  createInterface({ input: proc.stdout }).on('line', (l) => waiting.shift()?.(JSON.parse(l)));
  const next = () => new Promise((resolve) => waiting.push(resolve));
  const command = async (line) => {
    const answer = next();
    proc.stdin.write(`${line}\n`);
    const a = await answer;
    if (a.error) throw new Error(`${line}: ${a.error}`);
    return a;
  };
  const { url } = await next();
  return {
    url,
    reply: (status, body) => command(`reply ${status} ${JSON.stringify(body)}`),
    requests: async () => (await command('requests')).requests,
    stop: () => {
      proc.stdin.end();
      return new Promise((done) => (proc.exitCode !== null ? done() : proc.once('exit', done)));
    },
  };
}

const message = (id, chat, text, from = { id: 7001, is_bot: false, first_name: 'Anna' }) => ({
  update_id: id,
  message: { message_id: id, date: 1765000000, chat, from, text },
});

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function walk(lang) {
  const t = texts(lang);
  const dir = tempDir();
  const dataDir = join(dir.path, 'data');
  const bot = await startBotAPI();
  const backend = await startBackend(dataDir, { QUORVEL_TELEGRAM_URL: bot.url, XDG_CONFIG_HOME: join(dir.path, 'config') });
  const context = await browser.newContext({
    locale: lang === 'ru' ? 'ru-RU' : 'en-US',
    viewport: { width: 1180, height: 760 },
  });
  // The bot's link opens in a new tab here (no desktop window): it must never reach Telegram.
  await context.route(/^https:\/\/t\.me\//, (route) => route.fulfill({ status: 200, contentType: 'text/plain', body: 'bot' }));
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const call = (service, method, args) => callBackend(page, backend.url, service, method, args);
  const panelOf = (title) =>
    page.locator('section.panel').filter({ has: page.getByRole('heading', { name: title, exact: true }) });
  const panel = panelOf(t('tg.title'));
  const button = (key) => panel.getByRole('button', { name: t(key), exact: true });
  const box = (key) => panel.getByRole('checkbox', { name: t(key), exact: true });
  const notice = (text) => page.locator('.notice').filter({ hasText: text }).first();
  const clearNotices = () =>
    page.evaluate(() => {
      for (const b of document.querySelectorAll('.notice button')) b.click();
    });
  // An error notice that starts with `text`.
  const failedWith = async (text) => {
    const err = page.locator('.notice-error').first();
    await err.waitFor();
    assert.ok((await err.textContent()).includes(text), `${await err.textContent()} should say ${text}`);
  };
  // Each state is checked by axe (serious and critical findings) before its screenshot.
  const findings = {};
  const shot = async (name, which = panel) => {
    const found = await axeFindings(page);
    if (found.length) findings[name] = found;
    await which.evaluate((el) => {
      const body = el.closest('.page-body');
      body.scrollTop += el.getBoundingClientRect().top - body.getBoundingClientRect().top - 16;
    });
    return screenshot(page, 'settings', name, lang);
  };
  const token = `123456789:AAH${lang}Walk_${'x'.repeat(28)}`;
  const stranger = `987654321:BBH${lang}Stranger_${'y'.repeat(24)}`;

  try {
    await page.goto(backend.url);
    await page.getByRole('heading', { level: 1, name: t('projects.title') }).waitFor();
    await call('AppService', 'SetLanguage', [lang]);
    await page.reload();
    await page.locator('.sidebar').getByRole('button', { name: t('settings.title'), exact: true }).click();

    // This build carries no update keys: the updates panel says it does not update itself.
    const updates = panelOf(t('upd.title'));
    const version = (await call('AppService', 'Info')).version;
    await updates.getByTestId('upd-state').waitFor();
    assert.equal(await updates.getByTestId('upd-state').textContent(), t('upd.devBuild', { version }));
    await shot('updates-devbuild', updates);

    // Nothing connected: the three steps, the third one dimmed.
    await panel.getByPlaceholder(t('tg.tokenPlaceholder')).waitFor();
    const field = panel.getByPlaceholder(t('tg.tokenPlaceholder'));
    assert.equal(await field.getAttribute('type'), 'password');
    assert.equal(await field.getAttribute('autocomplete'), 'new-password');
    assert.ok(await button('tg.connect').isDisabled(), 'Connect waits for a token');
    assert.match(await panel.getByTestId('tg-step3').getAttribute('class'), /tg-dim/);
    assert.equal(await panel.getByTestId('tg-link').count(), 0);
    await shot('telegram-start');

    // Not a token: refused before anything is asked.
    await field.fill('not a token');
    await button('tg.connect').click();
    await failedWith(said('tg.badToken', lang));
    assert.deepEqual(await bot.requests(), []);
    await shot('telegram-bad-token');
    await clearNotices();

    // A token of the right form that Telegram does not know.
    await bot.reply(401, { ok: false, error_code: 401, description: 'Unauthorized' });
    await field.fill(stranger);
    await button('tg.connect').click();
    await failedWith(said('tg.unauthorized', lang));
    assert.equal((await call('AutomationService', 'Info')).telegramConnected, false);
    await shot('telegram-unauthorized');
    await clearNotices();

    // The bot is connected: its name, its link with this connection's code, and the code's hint.
    await bot.reply(200, { ok: true, result: { id: 555, is_bot: true, first_name: 'Walk', username: BOT } });
    await field.fill(`  ${token}  `);
    await button('tg.connect').click();
    await panel.getByTestId('tg-bot').waitFor();
    assert.equal(await panel.getByTestId('tg-bot').textContent(), `@${BOT}`);
    assert.equal(await panel.getByPlaceholder(t('tg.tokenPlaceholder')).count(), 0, 'the token field is gone');
    const info = await call('AutomationService', 'Info');
    const code = new URL(info.botLink).searchParams.get('start');
    assert.match(code, /^[A-Za-z0-9_-]{1,64}$/);
    const link = panel.getByTestId('tg-link');
    assert.equal(await link.textContent(), `t.me/${BOT}?start=${code}`);
    assert.ok((await panel.textContent()).includes(t('tg.step3', { bot: `@${BOT}` })));
    assert.ok((await panel.textContent()).includes(t('tg.sendCode', { command: `/start ${code}` })));
    const popup = context.waitForEvent('page');
    await link.click();
    const opened = await popup;
    assert.equal(opened.url(), `https://t.me/${BOT}?start=${code}`);
    await opened.close();
    await shot('telegram-bot');

    // Nobody wrote yet.
    const updatesOf = (...list) => bot.reply(200, { ok: true, result: list });
    await updatesOf();
    await button('tg.findChat').click();
    await failedWith(saidStart('tg.noChat', lang));
    await shot('telegram-no-chat');
    await clearNotices();

    // The code from a group pairs nothing.
    await updatesOf(message(1, { id: -100500, type: 'group', title: 'Team' }, `/start ${code}`));
    await button('tg.findChat').click();
    await failedWith(saidStart('tg.noChat', lang));
    assert.equal((await call('AutomationService', 'Info')).telegram.chatId, 0);
    await clearNotices();

    // The code from a private chat pairs it; the greeting goes there. The name shows as text.
    const title = 'Anna <b>x</b>';
    await updatesOf(
      message(2, { id: -100500, type: 'group', title: 'Team' }, `/start ${code}`),
      message(3, { id: 7001, type: 'private', first_name: title }, `/start ${code}`),
    );
    await bot.reply(200, { ok: true, result: { message_id: 10 } });
    await button('tg.findChat').click();
    await notice(t('tg.chatFound')).waitFor();
    await panel.getByTestId('tg-paired').waitFor();
    assert.equal(
      await panel.getByTestId('tg-paired').textContent(),
      t('tg.connected', { chat: title, bot: `@${BOT}` }),
    );
    assert.equal(await panel.locator('b').count(), 0, 'the chat title is no markup');
    const greeting = (await bot.requests()).at(-1);
    assert.equal(greeting.call, 'sendMessage');
    assert.equal(greeting.body.chat_id, 7001);
    await shot('telegram-paired');

    // Success reports take warnings along: that box is ticked and fixed meanwhile.
    await box('tg.notifyOk').check();
    await waitUntil(async () => (await call('AutomationService', 'Info')).telegram.notifyOk, 'notifyOk saved', 10000);
    await waitUntil(() => box('tg.notifyWarn').isDisabled(), 'the warning box fixed', 10000);
    assert.ok(await box('tg.notifyWarn').isChecked());
    assert.equal((await call('AutomationService', 'Info')).telegram.notifyWarn, false);
    await shot('telegram-notify-ok');
    await box('tg.notifyOk').uncheck();
    await waitUntil(async () => !(await box('tg.notifyWarn').isDisabled()), 'the warning box free', 10000);
    assert.equal(await box('tg.notifyWarn').isChecked(), false);
    await box('tg.notifyWarn').check();
    await waitUntil(async () => (await call('AutomationService', 'Info')).telegram.notifyWarn, 'notifyWarn saved', 10000);

    // The test message.
    await bot.reply(200, { ok: true, result: { message_id: 11 } });
    await button('tg.test').click();
    await notice(t('tg.testSent')).waitFor();
    const sent = (await bot.requests()).at(-1);
    assert.equal(sent.call, 'sendMessage');
    assert.equal(sent.body.chat_id, 7001);
    assert.ok(sent.body.text.includes(catalog['notify.test'][lang]), sent.body.text);
    await shot('telegram-test-sent');

    // Disconnected: back to the steps, nothing kept.
    await button('tg.disconnect').click();
    await panel.getByPlaceholder(t('tg.tokenPlaceholder')).waitFor();
    const gone = await call('AutomationService', 'Info');
    assert.equal(gone.telegramConnected, false);
    assert.equal(gone.botLink, '');
    await shot('telegram-disconnected');

    const dom = await page.evaluate(
      () =>
        document.documentElement.outerHTML +
        [...document.querySelectorAll('input')].map((i) => i.value).join('\n') +
        JSON.stringify({ ...localStorage }),
    );
    for (const [where, text] of [
      ['config.json', readFileSync(join(dataDir, 'config.json'), 'utf8')],
      ['stderr', backend.stderr()],
      ['the page', dom],
    ]) {
      for (const secret of [token, stranger]) assert.ok(!text.includes(secret), `a token in ${where}`);
    }
    assert.deepEqual(findings, {}, `${lang}: axe findings`);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await backend.stop();
    await bot.stop();
    dir.remove();
  }
}

test('Telegram panel in English', () => walk('en'));
test('Telegram panel in Russian', () => walk('ru'));
