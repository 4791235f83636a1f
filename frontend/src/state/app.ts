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

/**
 * Picks the interface language at start: the stored one when it is known,
 * otherwise the web view's, which is then stored. Failures keep the default.
 */
export async function chooseLanguage(viewLang: string | undefined): Promise<Lang> {
  const fallback = defaultLang(viewLang);
  let lang = fallback;
  try {
    const info = await api.AppService.Info();
    appInfo.set(info);
    if (isLang(info.language)) lang = info.language;
    else await api.AppService.SetLanguage(fallback);
  } catch {
    lang = fallback;
  }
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
