import { api } from '../bridge/api';
import type { AppInfo, Lang } from '../bridge/types';
import { isLang, setLang } from '../i18n/i18n';
import { notifyError } from './notices';
import { createStore } from './store';

/** The last AppInfo the backend gave, or null before it answered. */
export const appInfo = createStore<AppInfo | null>(null);

/** "ru" for a web view set to Russian, English otherwise. */
export function defaultLang(viewLang: string | undefined): Lang {
  return (viewLang ?? '').toLowerCase().startsWith('ru') ? 'ru' : 'en';
}

/** How long the start waits for the stored language before it shows the shell anyway. */
export const LANGUAGE_WAIT_MS = 3000;

/**
 * Picks the interface language at start: the stored one when it is known,
 * otherwise the web view's, which is then stored. Failures, and a backend that
 * does not answer in time, keep the default.
 */
export async function chooseLanguage(viewLang: string | undefined, waitMs = LANGUAGE_WAIT_MS): Promise<Lang> {
  const fallback = defaultLang(viewLang);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<Lang>((resolve) => {
    timer = setTimeout(() => resolve(fallback), waitMs);
  });
  const asked = (async (): Promise<Lang> => {
    try {
      const info = await api.AppService.Info();
      appInfo.set(info);
      if (isLang(info.language)) return info.language;
      await api.AppService.SetLanguage(fallback);
    } catch {
      // the default stays
    }
    return fallback;
  })();
  const lang = await Promise.race([asked, late]);
  clearTimeout(timer);
  setLang(lang);
  return lang;
}

/** Switches every text at once, then stores the choice so backend messages follow. */
export async function switchLanguage(lang: Lang): Promise<void> {
  setLang(lang);
  try {
    await api.AppService.SetLanguage(lang);
  } catch (e) {
    notifyError(e);
  }
}
