// The interface's texts in both languages.
//
// Placeholders are names in braces ({name}). Texts with number forms list them
// separated by "|" in plural-category order (Russian one|few|many, English
// one|other). Rich texts keep their plain wording here; the parts shown bold or
// in monospace are listed under `rich`, each as the exact text of the part (or
// [text, n] for its n-th occurrence), in the order they appear.

import type { Lang } from '../bridge/types';

export type RichPart = string | [text: string, occurrence: number];

export interface RichParts {
  b?: RichPart[];
  code?: RichPart[];
}

export type Entry = Partial<Record<Lang, string>> & {
  rich?: Partial<Record<Lang, RichParts>>;
};

export const dict: Record<string, Entry> = {
  'common.cancel': { en: 'Cancel', ru: 'Отмена' },
  'common.close': { en: 'Close', ru: 'Закрыть' },
  'common.save': { en: 'Save', ru: 'Сохранить' },
  'common.saved': { en: 'Saved', ru: 'Сохранено' },
  'common.deleteConfirm': { en: 'Yes, delete', ru: 'Да, удалить' },
  'common.no': { en: 'No', ru: 'Нет' },
  'common.delete': { en: 'Delete', ru: 'Удалить' },
  'common.search': { en: 'Search', ru: 'Поиск' },
  'common.loading': { en: 'Loading…', ru: 'Загрузка…' },
  'common.nothingFound': { en: 'Nothing found', ru: 'Ничего не найдено' },
  'common.choose': { en: 'Choose…', ru: 'Выбрать…' },
  'common.soon': { en: 'soon', ru: 'скоро' },
  'common.name': { en: 'Name', ru: 'Название' },
  'common.notes': { en: 'Notes', ru: 'Заметки' },
  'common.appearance': { en: 'Appearance', ru: 'Оформление' },
  'common.color': { en: 'Color {c}', ru: 'Цвет {c}' },

  'nav.servers': { en: 'Servers', ru: 'Серверы' },
  'nav.projects': { en: 'Projects', ru: 'Проекты' },
  'nav.snapshots': { en: 'Snapshots', ru: 'Снимки' },
  'nav.settings': { en: 'Settings', ru: 'Настройки' },
  'nav.help': { en: 'Help', ru: 'Помощь' },

  'help.title': { en: 'Help', ru: 'Помощь' },
  'help.search': { en: 'Search help', ru: 'Поиск по справке' },
  'help.foot': { en: 'Help for Quorvel {version}.', ru: 'Справка для Quorvel {version}.' },

  'upd.badge': { en: 'Update available', ru: 'Есть обновление' },
  'upd.whatsNew': { en: 'Quorvel has been updated to {version}', ru: 'Quorvel обновлена до версии {version}' },
  'upd.whatsNewFrom': {
    en: 'Previous version: {version}. All settings, passwords and the archive are in place.',
    ru: 'Предыдущая версия: {version}. Все настройки, пароли и архив на месте.',
  },
  'upd.ok': { en: 'Got it', ru: 'Понятно' },

  'unit.bytes': { en: 'B,KB,MB,GB,TB', ru: 'Б,КБ,МБ,ГБ,ТБ' },

  'servers.title': { en: 'Servers', ru: 'Серверы' },

  'projects.title': { en: 'Projects', ru: 'Проекты' },
  'projects.doneOk': { en: '"{name}": backup complete', ru: '«{name}»: бэкап готов' },
  'projects.doneWarn': { en: '"{name}": backup complete with warnings', ru: '«{name}»: бэкап готов, есть предупреждения' },
  'projects.doneErr': { en: '"{name}": backup failed', ru: '«{name}»: ошибка бэкапа' },
  'projects.doneCanceled': { en: '"{name}": backup stopped', ru: '«{name}»: бэкап остановлен' },
  'project.files': { en: '{n} file|{n} files', ru: '{n} файл|{n} файла|{n} файлов' },

  'snapshots.title': { en: 'Snapshots', ru: 'Снимки' },

  'settings.title': { en: 'Settings', ru: 'Настройки' },
  'settings.language': { en: 'Language', ru: 'Язык' },
  'settings.languageText': {
    en: 'Language of the interface, logs and error messages.',
    ru: 'Язык интерфейса, журналов и сообщений об ошибках.',
  },
};
