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

  'bridge.lost': { en: 'connection to the backend lost', ru: 'связь с программой потеряна' },
  'bridge.noClipboard': { en: 'the clipboard is not available', ru: 'буфер обмена недоступен' },

  'status.online': { en: 'Online', ru: 'Онлайн' },
  'status.needsConfirm': { en: 'Needs confirmation', ru: 'Нужно подтверждение' },
  'status.error': { en: 'Error', ru: 'Ошибка' },
  'status.unchecked': { en: 'Not checked', ru: 'Не проверен' },
  'status.checking': { en: 'Checking…', ru: 'Проверка…' },

  'servers.title': { en: 'Servers', ru: 'Серверы' },
  'servers.new': { en: 'New server', ru: 'Новый сервер' },
  'servers.emptyTitle': { en: 'Add your first server', ru: 'Добавьте первый сервер' },
  'servers.emptyText': {
    en: 'The app connects to your servers over SSH and pulls project files and database dumps by itself. Nothing needs to be installed on the servers.',
    ru: 'Приложение подключается к серверам по SSH и само забирает с них файлы проектов и дампы баз данных. На серверы ничего устанавливать не нужно.',
  },
  'servers.deleted': { en: 'Server deleted', ru: 'Сервер удалён' },
  'servers.checkTitle': { en: 'Check connection', ru: 'Проверить подключение' },
  'servers.check': { en: 'Check', ru: 'Проверить' },
  'server.lastCheck': { en: 'Last check', ru: 'Последняя проверка' },
  'server.system': { en: 'System', ru: 'Система' },
  'server.hostname': { en: 'Hostname', ru: 'Имя хоста' },
  'server.connection': { en: 'Connection', ru: 'Подключение' },
  'server.namePlaceholder': { en: 'e.g. Production · shop.example.com', ru: 'Например: Прод · shop.example.com' },
  'server.host': { en: 'Address (IP or domain)', ru: 'Адрес (IP или домен)' },
  'server.port': { en: 'Port', ru: 'Порт' },
  'server.portWhole': { en: 'The port must be a whole number from 1 to 65535', ru: 'Порт — целое число от 1 до 65535' },
  'server.user': { en: 'User', ru: 'Пользователь' },
  'server.userHint': {
    en: 'A separate read-only user is safer for backups — the wizard in the Access security section below creates it.',
    ru: 'Для бэкапов безопаснее отдельный пользователь, который может только читать, — его создаст мастер в разделе «Безопасность доступа» ниже.',
  },
  'server.login': { en: 'Login', ru: 'Вход' },
  'server.appKey': { en: 'App key', ru: 'Ключ приложения' },
  'server.ownKey': { en: 'Own key', ru: 'Свой ключ' },
  'server.pickKeyTitle': { en: 'Choose a private SSH key', ru: 'Выберите приватный SSH-ключ' },
  'server.appKeyHint': {
    en: 'Recommended. If the key is not on the server yet, the app will offer to add it using the password.',
    ru: 'Рекомендуется. Если ключ ещё не добавлен на сервер, приложение предложит сделать это по паролю.',
  },
  'server.notesPlaceholder': { en: 'Hosting, plan, what runs there…', ru: 'Хостинг, тариф, что крутится…' },
  'server.deleteConfirm': { en: 'Delete the server?', ru: 'Удалить сервер?' },
  'server.addAndCheck': { en: 'Add and check', ru: 'Добавить и проверить' },

  'hostkey.titleNew': { en: 'New server', ru: 'Новый сервер' },
  'hostkey.titleChanged': { en: 'The server key has changed!', ru: 'Ключ сервера изменился!' },
  'hostkey.changedText': {
    en: 'Server {name} ({host}) presented a different key from the one saved before. This happens after the OS is reinstalled, and also when an attacker impersonates the server. If you did not change anything on the server, do not confirm.',
    ru: 'Сервер {name} ({host}) предъявил другой ключ, не тот, что был сохранён раньше. Так бывает после переустановки ОС на сервере, а также при подмене сервера злоумышленником. Если вы ничего не меняли на сервере, не подтверждайте.',
    rich: {
      en: { b: ['{name}', 'an attacker impersonates the server'] },
      ru: { b: ['{name}', 'подмене сервера злоумышленником'] },
    },
  },
  'hostkey.newText': {
    en: 'You are connecting to {name} ({host}) for the first time. The app will remember the server key and check on every connection that it is the same server.',
    ru: 'Вы подключаетесь к {name} ({host}) впервые. Приложение запомнит ключ сервера и при каждом подключении будет проверять, что это тот же самый сервер.',
    rich: { en: { b: ['{name}'] }, ru: { b: ['{name}'] } },
  },
  'hostkey.fingerprint': { en: 'Key fingerprint ({type})', ru: 'Отпечаток ключа ({type})' },
  'hostkey.verifyHint': {
    en: 'For maximum safety, compare the fingerprint on the server itself (via the hosting console):',
    ru: 'Для максимальной надёжности сверьте отпечаток на самом сервере (через консоль хостинга):',
  },
  'hostkey.trust': { en: 'Trust this server', ru: 'Доверять серверу' },
  'hostkey.trustChanged': { en: 'Server was reinstalled, trust', ru: 'Сервер переустановлен, доверять' },

  'pw.title': { en: 'Add the key to the server', ru: 'Добавить ключ на сервер' },
  'pw.text': {
    en: 'Server {name} does not know the app key yet. Enter the password of user {user}: the app will log in with it once and add its key to ~/.ssh/authorized_keys. After that, only the key is used.',
    ru: 'Сервер {name} пока не знает ключ приложения. Введите пароль пользователя {user}: приложение войдёт по нему один раз и добавит свой ключ в ~/.ssh/authorized_keys. Дальше вход будет только по ключу.',
    rich: {
      en: { b: ['{name}', '{user}', 'once'], code: ['{user}', '~/.ssh/authorized_keys'] },
      ru: { b: ['{name}', '{user}', 'один раз'], code: ['{user}', '~/.ssh/authorized_keys'] },
    },
  },
  'pw.safe': { en: 'The password is not stored anywhere.', ru: 'Пароль нигде не сохраняется.' },
  'pw.label': { en: 'Password for {target}', ru: 'Пароль {target}' },
  'pw.manual': { en: 'Or add the key manually', ru: 'Или добавьте ключ вручную' },
  'pw.manualHint': {
    en: 'Add this line to ~/.ssh/authorized_keys of user {user} on the server, then click Check.',
    ru: 'Добавьте эту строку в файл ~/.ssh/authorized_keys пользователя {user} на сервере, затем нажмите «Проверить».',
    rich: { en: { code: ['~/.ssh/authorized_keys'] }, ru: { code: ['~/.ssh/authorized_keys'] } },
  },
  'pw.copyKey': { en: 'Copy key', ru: 'Копировать ключ' },
  'pw.installing': { en: 'Installing…', ru: 'Устанавливаю…' },
  'pw.install': { en: 'Install key', ru: 'Установить ключ' },
  'key.copied': { en: 'Public key copied', ru: 'Публичный ключ скопирован' },

  'setupw.section': { en: 'Access security', ru: 'Безопасность доступа' },
  'setupw.current': {
    en: 'The app currently logs in as {user} — this user can modify the website files. A separate read-only user is safer.',
    ru: 'Сейчас программа заходит как {user} — у этого пользователя есть право изменять файлы сайта. Безопаснее отдельный пользователь, который может только читать.',
    rich: { en: { b: ['{user}'] }, ru: { b: ['{user}'] } },
  },
  'setupw.start': { en: 'Set up read-only access…', ru: 'Настроить доступ только для чтения…' },
  'setupw.done': {
    en: 'The app logs in as quorvel and can only read. Set up {when}.',
    ru: 'Программа заходит как quorvel и может только читать. Настроено {when}.',
    rich: { en: { b: ['quorvel'] }, ru: { b: ['quorvel'] } },
  },
  'setupw.undoStart': { en: 'Undo setup…', ru: 'Отменить настройку…' },
  'setupw.title': { en: 'Read-only access', ru: 'Доступ только для чтения' },
  'setupw.undoTitle': { en: 'Undo access setup', ru: 'Отмена настройки доступа' },
  'setupw.intro': {
    en: 'The wizard logs in to the server as an administrator once and:',
    ru: 'Мастер один раз зайдёт на сервер как администратор и:',
  },
  'setupw.do1': {
    en: 'creates user quorvel — login only with the app key, no password;',
    ru: 'создаст пользователя quorvel — вход только по ключу программы, без пароля;',
    rich: { en: { b: ['quorvel'] }, ru: { b: ['quorvel'] } },
  },
  'setupw.do2': {
    en: 'gives it read-only access to your website folders — file permissions themselves do not change, the site works as before;',
    ru: 'даст ему право только читать папки ваших сайтов — права самих файлов не меняются, сайт работает как раньше;',
    rich: { en: { b: ['read-only'] }, ru: { b: ['только читать'] } },
  },
  'setupw.do3': {
    en: 'creates a MySQL user that can only read your project databases;',
    ru: 'создаст пользователя MySQL, который может только читать базы ваших проектов;',
  },
  'setupw.do4': {
    en: 'checks that a backup works as quorvel, and only then switches the app to it.',
    ru: 'проверит, что бэкап под quorvel работает, и только тогда переключит программу на него.',
  },
  'setupw.undoIntro': {
    en: 'The wizard removes quorvel access, deletes it and the MySQL user, and the app logs in as {user} again.',
    ru: 'Мастер уберёт права quorvel, удалит его и пользователя MySQL, а программа снова будет заходить как {user}.',
  },
  'setupw.adminUser': { en: 'Server administrator', ru: 'Администратор сервера' },
  'setupw.adminHint': {
    en: 'root or a user with sudo. The password is used only now and is never stored.',
    ru: 'root или пользователь с правом sudo. Пароль нужен только сейчас и нигде не сохраняется.',
  },
  'setupw.adminPassword': { en: 'Administrator password', ru: 'Пароль администратора' },
  'setupw.check': { en: 'Check server', ru: 'Проверить сервер' },
  'setupw.checking': { en: 'Checking…', ru: 'Проверяю…' },
  'setupw.plan': { en: 'What will be done on the server ({os}):', ru: 'Что будет сделано на сервере ({os}):' },
  'setupw.planUser': { en: 'Create user quorvel', ru: 'Создать пользователя quorvel' },
  'setupw.planUserExists': {
    en: 'Update user quorvel (already exists on the server)',
    ru: 'Обновить пользователя quorvel (уже есть на сервере)',
  },
  'setupw.planAclInstall': {
    en: 'Install the acl package — needed to grant read-only access',
    ru: 'Установить пакет acl — он нужен, чтобы выдать права только на чтение',
  },
  'setupw.planAcl': { en: 'Read-only: {root}', ru: 'Только чтение: {root}' },
  'setupw.planDb': { en: 'MySQL: read-only access to database {db}', ru: 'MySQL: только чтение базы {db}' },
  'setupw.planMissing': {
    en: 'Folder not found on the server: {root} — check the path in the project settings',
    ru: 'Папка не найдена на сервере: {root} — проверьте путь в настройках проекта',
  },
  'setupw.mysqlNeeded': {
    en: 'To create the MySQL user, a MySQL administrator login is needed (usually root). The password is in your hosting email or the server control panel. It is never stored either.',
    ru: 'Чтобы создать пользователя MySQL, нужен вход администратора MySQL (обычно root). Пароль есть в письме хостинга или в панели управления сервером. Он тоже нигде не сохраняется.',
  },
  'setupw.mysqlUser': { en: 'MySQL administrator', ru: 'Администратор MySQL' },
  'setupw.mysqlPassword': { en: 'MySQL administrator password', ru: 'Пароль администратора MySQL' },
  'setupw.mysqlOptional': {
    en: 'If a MySQL administrator password is needed',
    ru: 'Если понадобится пароль администратора MySQL',
  },
  'setupw.apply': { en: 'Set up', ru: 'Настроить' },
  'setupw.undo': { en: 'Undo setup', ru: 'Отменить настройку' },
  'setupw.working': { en: 'Working…', ru: 'Выполняю…' },
  'setupw.success': {
    en: 'Done! Run a backup of the project to make sure everything works.',
    ru: 'Готово! Сделайте бэкап проекта, чтобы убедиться, что всё работает.',
  },
  'setupw.undoSuccess': { en: 'Setup undone.', ru: 'Настройка отменена.' },
  'setupw.back': { en: 'Back', ru: 'Назад' },

  'projects.title': { en: 'Projects', ru: 'Проекты' },
  'projects.new': { en: 'New project', ru: 'Новый проект' },
  'projects.emptyTitle': { en: 'Add your first project', ru: 'Добавьте первый проект' },
  'projects.emptyText': {
    en: 'A project is a website on a server: its folder and database. Quorvel downloads them to your computer, and next time only what has changed.',
    ru: 'Проект — это сайт на сервере: его папка и база данных. Quorvel скачает их к вам на компьютер, а в следующие разы — только то, что изменилось.',
  },
  'projects.serversReady': {
    en: 'Connected servers: {names}. Create a project for a website on the server, and Quorvel will copy it to your computer.',
    ru: 'Подключённые серверы: {names}. Создайте проект для сайта на сервере — и Quorvel скопирует его к вам.',
  },
  'projects.needServer': {
    en: 'First add a server in the Servers section.',
    ru: 'Сначала добавьте сервер в разделе «Серверы».',
  },
  'projects.goServers': { en: 'Go to servers', ru: 'К серверам' },
  'projects.deleted': {
    en: 'Project deleted. Existing backups stay on the disk.',
    ru: 'Проект удалён. Сделанные бэкапы остались на диске.',
  },
  'projects.doneOk': { en: '"{name}": backup complete', ru: '«{name}»: бэкап готов' },
  'projects.doneWarn': { en: '"{name}": backup complete with warnings', ru: '«{name}»: бэкап готов, есть предупреждения' },
  'projects.doneErr': { en: '"{name}": backup failed', ru: '«{name}»: ошибка бэкапа' },
  'projects.doneCanceled': { en: '"{name}": backup stopped', ru: '«{name}»: бэкап остановлен' },
  'projects.backupAll': { en: 'Back up all', ru: 'Бэкап всех' },
  'project.backup': { en: 'Back up now', ru: 'Сделать бэкап' },
  'project.stop': { en: 'Stop', ru: 'Остановить' },
  'project.log': { en: 'Log', ru: 'Журнал' },
  'project.openFolder': { en: 'Open working copy (latest state)', ru: 'Открыть рабочую копию (последнее состояние)' },
  'project.never': { en: 'No backups yet', ru: 'Бэкапов ещё не было' },
  'project.files': { en: '{n} file|{n} files', ru: '{n} файл|{n} файла|{n} файлов' },
  'project.db': { en: 'database {size}', ru: 'база {size}' },
  'project.changed': { en: 'downloaded: {n}', ru: 'скачано: {n}' },
  'project.run.ok': { en: 'Done', ru: 'Готово' },
  'project.run.warning': { en: 'Warnings', ru: 'Есть предупреждения' },
  'project.run.error': { en: 'Error', ru: 'Ошибка' },
  'project.run.canceled': { en: 'Stopped', ru: 'Остановлен' },
  'project.running': { en: 'Backing up', ru: 'Идёт бэкап' },
  'phase.connect': { en: 'Connecting…', ru: 'Подключение…' },
  'phase.db': { en: 'Dumping database…', ru: 'Выгрузка базы…' },
  'phase.list': { en: 'Listing files…', ru: 'Список файлов…' },
  'phase.files': { en: 'Downloading files…', ru: 'Скачивание файлов…' },
  'phase.archive': { en: 'Saving snapshot to the archive…', ru: 'Сохранение снимка в архив…' },
  'phase.done': { en: 'Finishing…', ru: 'Завершение…' },

  'projectForm.new': { en: 'New project', ru: 'Новый проект' },
  'projectForm.namePlaceholder': { en: 'e.g. AtlasEnergy', ru: 'Например: AtlasEnergy' },
  'projectForm.server': { en: 'Server', ru: 'Сервер' },
  'projectForm.site': { en: 'Website', ru: 'Сайт' },
  'projectForm.find': { en: 'Find websites on the server', ru: 'Найти сайты на сервере' },
  'projectForm.finding': { en: 'Searching…', ru: 'Ищу сайты…' },
  'projectForm.notFound': {
    en: 'No websites in the usual places — enter the folder manually.',
    ru: 'В обычных местах сайтов не нашлось — укажите папку вручную.',
  },
  'projectForm.pickSite': { en: 'Websites found — click to choose:', ru: 'Найденные сайты — нажмите, чтобы выбрать:' },
  'projectForm.root': { en: 'Website folder on the server', ru: 'Папка сайта на сервере' },
  'projectForm.rootHint': {
    en: 'e.g. ~/www/shop.example.com or /var/www/shop.example.com. Everything in the folder is copied.',
    ru: 'Например: ~/www/shop.example.com или /var/www/shop.example.com. Копируется всё содержимое папки.',
  },
  'projectForm.excludes': { en: 'Do not copy', ru: 'Не копировать' },
  'projectForm.excludesHint': {
    en: 'One per line: cache/ — a cache folder at any level, *.log — all logs, /tmp — only at the site root.',
    ru: 'По одному на строку: cache/ — папка cache на любом уровне, *.log — все логи, /tmp — только в корне сайта.',
    rich: { en: { code: ['cache/', '*.log', '/tmp'] }, ru: { code: ['cache/', '*.log', '/tmp'] } },
  },
  'projectForm.database': { en: 'Database', ru: 'База данных' },
  'projectForm.dbNone': { en: 'No database', ru: 'Без базы' },
  'projectForm.dbEnv': { en: 'From .env', ru: 'Из .env' },
  'projectForm.dbMyCnf': { en: '~/.my.cnf', ru: '~/.my.cnf' },
  'projectForm.envPath': { en: '.env file on the server', ru: 'Файл .env на сервере' },
  'projectForm.envHint': {
    en: 'The database login and password are read from this file on the server during the backup and are never stored. The path is relative to the website folder.',
    ru: 'Логин и пароль базы берутся из этого файла на сервере в момент бэкапа и нигде не сохраняются. Путь — относительно папки сайта.',
  },
  'projectForm.dbName': { en: 'Database name', ru: 'Имя базы' },
  'projectForm.myCnfHint': {
    en: 'The login and password are in ~/.my.cnf on the server ([client] section).',
    ru: 'Логин и пароль лежат в файле ~/.my.cnf на сервере (раздел [client]).',
    rich: { en: { code: ['~/.my.cnf'] }, ru: { code: ['~/.my.cnf'] } },
  },
  'projectForm.deleteConfirm': {
    en: 'Delete the project? Backups on the disk will stay.',
    ru: 'Удалить проект? Бэкапы на диске останутся.',
  },
  'projectForm.create': { en: 'Create project', ru: 'Создать проект' },
  'projectForm.siteDb': { en: 'database {db}', ru: 'база {db}' },

  'log.title': { en: 'Backup: {name}', ru: 'Бэкап: {name}' },
  'log.empty': { en: 'The log is empty. Click "Back up now".', ru: 'Журнал пуст. Нажмите «Сделать бэкап».' },
  'log.copy': { en: 'Copy log', ru: 'Скопировать журнал' },
  'log.copied': { en: 'Log copied', ru: 'Журнал скопирован' },
  'log.ofTotal': { en: '{done} of {total}', ru: '{done} из {total}' },

  'schedule.title': { en: 'Schedule', ru: 'Расписание' },
  'schedule.off': { en: 'Off', ru: 'Выключено' },
  'schedule.daily': { en: 'Every day', ru: 'Каждый день' },
  'schedule.interval': { en: 'Every N hours', ru: 'Каждые N часов' },
  'schedule.time': { en: 'Time', ru: 'Время' },
  'schedule.days': { en: 'Days', ru: 'Дни' },
  'schedule.daysHint': { en: 'Nothing selected — every day.', ru: 'Ничего не выбрано — каждый день.' },
  'schedule.hours': { en: 'Every', ru: 'Каждые' },
  'schedule.hoursUnit': { en: '{n} hour|{n} hours', ru: '{n} час|{n} часа|{n} часов' },
  'schedule.catchUp': {
    en: 'If the computer is off or asleep at that time, the backup runs as soon as it wakes up. On errors it retries up to 5 times every 30 minutes.',
    ru: 'Если компьютер в это время выключен или спит, бэкап выполнится сразу, как только он проснётся. При ошибке — до 5 повторов раз в 30 минут.',
  },
  'schedule.next': { en: 'Next backup: {when}', ru: 'Следующий бэкап: {when}' },
  'schedule.disabled': { en: 'Schedule is off', ru: 'Расписание выключено' },
  'schedule.overdue': { en: 'soon (missed scheduled run)', ru: 'скоро (пропущенный по расписанию)' },
  'schedule.today': { en: 'today at {time}', ru: 'сегодня в {time}' },
  'schedule.tomorrow': { en: 'tomorrow at {time}', ru: 'завтра в {time}' },

  'snapshots.title': { en: 'Snapshots', ru: 'Снимки' },
  'snapshots.noProjects': {
    en: 'First create a project and run a backup — snapshots will appear here.',
    ru: 'Сначала создайте проект и сделайте бэкап — снимки появятся здесь.',
  },
  'snapshots.emptyTitle': { en: 'No snapshots yet', ru: 'Снимков пока нет' },
  'snapshots.emptyText': {
    en: 'A snapshot is saved to the archive after every successful backup. Click "Back up now" in Projects.',
    ru: 'Снимок сохраняется в архив после каждого успешного бэкапа. Нажмите «Сделать бэкап» в разделе «Проекты».',
  },
  'snapshots.count': { en: '{n} snapshot|{n} snapshots', ru: '{n} снимок|{n} снимка|{n} снимков' },
  'snapshots.added': { en: '+{size} to the archive', ru: '+{size} в архив' },
  'snapshots.changes': { en: '{new} new, {changed} changed', ru: 'новых {new}, изменённых {changed}' },
  'snapshots.restore': { en: 'Restore…', ru: 'Восстановить…' },
  'snapshots.latest': { en: 'latest', ru: 'последний' },
  'snapshots.refresh': { en: 'Refresh', ru: 'Обновить' },
  'snapshots.source': { en: 'From:', ru: 'Откуда:' },
  'snapshots.primary': { en: 'Main archive', ru: 'Основной архив' },
  'snapshots.copyOption': { en: 'Copy: {name}', ru: 'Копия: {name}' },
  'restore.title': { en: 'Snapshot of {project} from {date}', ru: 'Снимок {project} от {date}' },
  'restore.whole': { en: 'Whole snapshot', ru: 'Весь снимок' },
  'restore.hint': {
    en: 'Open a folder and click a file to select it. With nothing selected, the open folder is restored; at the top level — the whole snapshot: website files and the database.',
    ru: 'Откройте папку и нажмите на файл, чтобы выбрать его. Без выбора восстанавливается открытая папка; в корне — весь снимок: файлы сайта и база.',
  },
  'restore.what': { en: 'Restore:', ru: 'Восстановить:' },
  'restore.target': { en: 'Where', ru: 'Куда' },
  'restore.targetHint': {
    en: 'A new folder on this computer. The server is not touched.',
    ru: 'Новая папка на этом компьютере. Сервер не затрагивается.',
  },
  'restore.pickTarget': { en: 'Choose a folder to restore into', ru: 'Выберите папку для восстановления' },
  'restore.run': { en: 'Restore', ru: 'Восстановить' },
  'restore.running': { en: 'Restoring…', ru: 'Восстанавливаю…' },
  'restore.done': { en: 'Done: {n} files restored, {size}', ru: 'Готово: восстановлено файлов {n}, {size}' },
  'restore.open': { en: 'Open folder', ru: 'Открыть папку' },
  'restore.emptyDir': { en: 'The folder is empty', ru: 'Папка пуста' },
  'restore.dbFolder': { en: 'database', ru: 'база данных' },
  'restore.filesFolder': { en: 'website files', ru: 'файлы сайта' },

  'settings.title': { en: 'Settings', ru: 'Настройки' },
  'settings.language': { en: 'Language', ru: 'Язык' },
  'settings.languageText': {
    en: 'Language of the interface, logs and error messages.',
    ru: 'Язык интерфейса, журналов и сообщений об ошибках.',
  },
};
