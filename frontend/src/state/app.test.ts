import { afterEach, describe, expect, it } from 'vitest';
import { setBridge } from '../bridge/api';
import { getLang, setLang } from '../i18n/i18n';
import { fakeBackend } from '../testing/fakeBackend';
import { chooseLanguage, defaultLang } from './app';

afterEach(() => {
  setBridge(null);
  setLang('ru');
});

describe('language at start', () => {
  it.each([
    ['a German web view and no stored language start in English and store it', 'de-DE', '', 'en', ['en']],
    ['a Russian web view and no stored language start in Russian and store it', 'ru-RU', '', 'ru', ['ru']],
    ['a stored "de" is replaced by the default', 'ru', 'de', 'ru', ['ru']],
    ['a stored language wins over the web view', 'ru-RU', 'en', 'en', []],
    ['a stored language wins over the web view, the other way', 'en-US', 'ru', 'ru', []],
    ['an upper-case web view language counts', 'RU', '', 'ru', ['ru']],
  ])('%s', async (_, viewLang, stored, want, storedAfter) => {
    const saved: string[] = [];
    fakeBackend({
      'AppService.Info': () => ({ version: '0.6.0', language: stored }),
      'AppService.SetLanguage': (code: string) => void saved.push(code),
    });
    await expect(chooseLanguage(viewLang)).resolves.toBe(want);
    expect(getLang()).toBe(want);
    expect(saved).toEqual(storedAfter);
  });

  it('keeps the default when the backend cannot answer', async () => {
    const backend = fakeBackend({
      'AppService.Info': () => {
        throw new Error('not ready');
      },
    });
    await expect(chooseLanguage('de')).resolves.toBe('en');
    expect(backend.called()).toEqual(['AppService.Info']);
  });

  it('shows the shell in the default language when the backend does not answer', async () => {
    fakeBackend({ 'AppService.Info': () => new Promise(() => {}) });
    await expect(chooseLanguage('ru-RU', 20)).resolves.toBe('ru');
    expect(getLang()).toBe('ru');
  });

  it('keeps the default when storing it fails', async () => {
    fakeBackend({
      'AppService.Info': () => ({ language: '' }),
      'AppService.SetLanguage': () => {
        throw new Error('disk full');
      },
    });
    await expect(chooseLanguage('ru')).resolves.toBe('ru');
  });

  it.each([
    ['ru', 'ru'],
    ['ru-RU', 'ru'],
    ['en-GB', 'en'],
    ['uk', 'en'],
    ['', 'en'],
    [undefined, 'en'],
  ])('web view %j defaults to %s', (view, want) => {
    expect(defaultLang(view)).toBe(want);
  });
});
