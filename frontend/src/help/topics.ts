// The help pages. Bodies are markup of our own (paragraphs, lists, <b>, <code>)
// and are inserted as they are; they never contain values from elsewhere.

import type { Lang } from '../bridge/types';
import type { IconName } from '../ui/Icon';

export interface Topic {
  id: string;
  icon: IconName;
  title: Record<Lang, string>;
  body: Record<Lang, string>;
}

export const topics: Topic[] = [
  {
    id: 'intro',
    icon: 'info',
    title: { en: 'What is Quorvel', ru: 'Что такое Quorvel' },
    body: {
      en: `
<p>Quorvel keeps backups of websites that live on your own Linux servers. It logs in over SSH, dumps the site's MySQL or MariaDB database with the server's own dump tool and downloads the site's files to this computer — after the first time, only what has changed. <b>Nothing needs to be installed on the server.</b></p>
<p>Five notions are enough to work with the app:</p>
<ul>
<li><b>Server</b> — a Linux machine that the app reaches over SSH.</li>
<li><b>Project</b> — one website on a server: its folder and, if it has one, its database.</li>
<li><b>Backup</b> — one run for a project: the database dump and the changed files are brought into the project's working copy on this computer.</li>
<li><b>Snapshot</b> — the state of a project saved into the encrypted archive after a successful backup. Any snapshot can be restored.</li>
<li><b>Second copy</b> — the same encrypted archive kept in another place (a drive, another server or an S3 cloud), so your backups survive the loss of this computer.</li>
</ul>
<p><b>A backup never changes anything on the server</b>: it only reads files and dumps the database. The app writes to a server only when you ask it to — to add its key or, if you choose, to set up a read-only user.</p>`,
      ru: `
<p>Quorvel делает резервные копии сайтов, которые работают на ваших собственных Linux-серверах. Программа заходит на сервер по SSH, выгружает базу MySQL или MariaDB штатной утилитой сервера и скачивает файлы сайта на этот компьютер — начиная со второго раза только то, что изменилось. <b>На сервер ничего устанавливать не нужно.</b></p>
<p>Для работы достаточно пяти понятий:</p>
<ul>
<li><b>Сервер</b> — Linux-машина, к которой программа подключается по SSH.</li>
<li><b>Проект</b> — один сайт на сервере: его папка и, если есть, база данных.</li>
<li><b>Бэкап</b> — один запуск для проекта: дамп базы и изменившиеся файлы попадают в рабочую копию проекта на этом компьютере.</li>
<li><b>Снимок</b> — состояние проекта, сохранённое в зашифрованный архив после успешного бэкапа. Любой снимок можно восстановить.</li>
<li><b>Вторая копия</b> — тот же зашифрованный архив в другом месте (на диске, другом сервере или в облаке S3), чтобы бэкапы пережили потерю этого компьютера.</li>
</ul>
<p><b>Бэкап ничего не меняет на сервере</b>: он только читает файлы и делает дамп базы. Записывать что-то на сервер программа будет только по вашей просьбе — чтобы добавить свой ключ или, если захотите, настроить пользователя только для чтения.</p>`,
    },
  },
  {
    id: 'start',
    icon: 'play',
    title: { en: 'Quick start in 5 steps', ru: 'Быстрый старт за 5 шагов' },
    body: {
      en: `
<ol>
<li><b>Add a server.</b> In Servers click <b>New server</b>, enter the address, port and user, and click <b>Add and check</b>. On the first connection confirm the server key; if the server does not know the app key yet, enter the user's password once and the app adds its key.</li>
<li><b>Create a project.</b> In Projects click <b>New project</b>, choose the server and click <b>Find websites on the server</b> — or type the website folder yourself. Choose where the database login comes from: a <code>.env</code> file, <code>~/.my.cnf</code> or no database.</li>
<li><b>Run the first backup.</b> Click <b>Back up now</b> on the project card. The first run downloads the whole site and may take a while; later runs download only changes. The <b>Log</b> shows every step.</li>
<li><b>Write down the archive password.</b> The first backup creates the encrypted archive with a strong random password. Open Settings → <b>Archive password</b> → <b>Show</b> and keep it in a password manager or on paper: without it nobody can open the archive.</li>
<li><b>Turn on the schedule and notifications.</b> In the project form choose <b>Every day</b> or <b>Every N hours</b>. In Settings connect Telegram notifications and turn on starting at login, so backups run while the window is closed.</li>
</ol>`,
      ru: `
<ol>
<li><b>Добавьте сервер.</b> В разделе «Серверы» нажмите <b>Новый сервер</b>, укажите адрес, порт и пользователя и нажмите <b>Добавить и проверить</b>. При первом подключении подтвердите ключ сервера; если сервер ещё не знает ключ приложения, один раз введите пароль пользователя — программа добавит свой ключ сама.</li>
<li><b>Создайте проект.</b> В разделе «Проекты» нажмите <b>Новый проект</b>, выберите сервер и нажмите <b>Найти сайты на сервере</b> — или впишите папку сайта вручную. Выберите, откуда брать логин базы: из файла <code>.env</code>, из <code>~/.my.cnf</code> или без базы.</li>
<li><b>Сделайте первый бэкап.</b> Нажмите <b>Сделать бэкап</b> на карточке проекта. Первый запуск скачивает весь сайт и может занять время, следующие — только изменения. Каждый шаг виден в <b>Журнале</b>.</li>
<li><b>Запишите пароль архива.</b> Первый бэкап создаёт зашифрованный архив с надёжным случайным паролем. Откройте «Настройки» → <b>Пароль архива</b> → <b>Показать</b> и сохраните его в менеджере паролей или на бумаге: без него архив не открыть никому.</li>
<li><b>Включите расписание и уведомления.</b> В форме проекта выберите <b>Каждый день</b> или <b>Каждые N часов</b>. В настройках подключите уведомления в Telegram и включите запуск при входе в систему, чтобы бэкапы шли и при закрытом окне.</li>
</ol>`,
    },
  },
  {
    id: 'servers',
    icon: 'server',
    title: { en: 'Servers', ru: 'Серверы' },
    body: {
      en: `
<p><b>The server form.</b> The name and notes are for you. The address is an IP or a domain name only — no user and no path. The port is usually 22. The user is the account the app logs in as; a separate read-only user is safer (see “Access security”). Login: <b>App key</b> (recommended) uses the app's own SSH key, created on this computer; <b>Own key</b> uses a private key file of yours (keys protected with a passphrase are not supported yet).</p>
<p><b>New server key.</b> On the first connection the app shows the server's key fingerprint. For full certainty compare it on the server itself, through the hosting console, with <code>ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub</code> (or the <code>ecdsa</code> / <code>rsa</code> file named in the window), then click <b>Trust this server</b>. The key is saved in <code>known_hosts</code> and checked on every connection.</p>
<p><b>Adding the app key.</b> If the server refuses the app key, the app offers to install it: enter the user's password once, the app logs in with it, adds its public key to <code>~/.ssh/authorized_keys</code> and forgets the password. You can also copy the key from that window and add the line yourself.</p>
<p><b>Statuses</b> show the result of the last check:</p>
<ul>
<li><b>Online</b> — the app connected; the time of the check and the server's system are shown.</li>
<li><b>Needs confirmation</b> — the server key is new or has changed and waits for you.</li>
<li><b>Error</b> — the check failed; the message under it says why (address, port, firewall, refused key…).</li>
<li><b>Not checked</b> — the server has not been checked yet. The round-arrow button checks it again.</li>
</ul>
<p><b>“The server key has changed!”</b> This happens after the server's system has been reinstalled — and also when someone impersonates the server. If you did not reinstall anything, do not confirm; ask your hosting provider first. Until the key is confirmed, backups of this server do not start.</p>`,
      ru: `
<p><b>Форма сервера.</b> Название и заметки — для вас. Адрес — только IP или доменное имя, без пользователя и пути. Порт обычно 22. Пользователь — учётная запись, под которой заходит программа; безопаснее отдельный пользователь только для чтения (см. «Безопасность доступа»). Вход: <b>Ключ приложения</b> (рекомендуется) — собственный SSH-ключ программы, созданный на этом компьютере; <b>Свой ключ</b> — ваш файл приватного ключа (ключи с паролем-фразой пока не поддерживаются).</p>
<p><b>Новый ключ сервера.</b> При первом подключении программа показывает отпечаток ключа сервера. Для полной уверенности сверьте его на самом сервере через консоль хостинга командой <code>ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub</code> (или с файлом <code>ecdsa</code> / <code>rsa</code>, который назван в окне) и нажмите <b>Доверять серверу</b>. Ключ сохраняется в <code>known_hosts</code> и проверяется при каждом подключении.</p>
<p><b>Добавление ключа приложения.</b> Если сервер не принимает ключ приложения, программа предложит установить его: один раз введите пароль пользователя — программа войдёт по нему, добавит свой публичный ключ в <code>~/.ssh/authorized_keys</code> и забудет пароль. Можно и скопировать ключ в этом окне и добавить строку самостоятельно.</p>
<p><b>Статусы</b> показывают итог последней проверки:</p>
<ul>
<li><b>Онлайн</b> — подключение есть; видны время проверки и система сервера.</li>
<li><b>Нужно подтверждение</b> — ключ сервера новый или изменился и ждёт вашего решения.</li>
<li><b>Ошибка</b> — проверка не прошла; причина написана ниже (адрес, порт, файрвол, не принят ключ…).</li>
<li><b>Не проверен</b> — сервер ещё не проверялся. Кнопка с круговой стрелкой проверяет его заново.</li>
</ul>
<p><b>«Ключ сервера изменился!»</b> Так бывает после переустановки системы на сервере — и при подмене сервера злоумышленником. Если вы ничего не переустанавливали, не подтверждайте, сначала спросите хостинг. Пока ключ не подтверждён, бэкапы этого сервера не запускаются.</p>`,
    },
  },
  {
    id: 'access',
    icon: 'shield-check',
    title: { en: 'Access security (read-only)', ru: 'Безопасность доступа (только чтение)' },
    body: {
      en: `
<p><b>Why.</b> The account the app logs in as can usually change the website — root or the site's owner. If this computer or its key were stolen, that account could be used to damage the site. An account that can only read limits the harm to reading.</p>
<p><b>How.</b> In Servers open the server and, in <b>Access security</b>, click <b>Set up read-only access…</b>. Enter an administrator login (root or a user with sudo) and its password — it is used only now and never stored — and click <b>Check server</b>. The wizard shows its plan; click <b>Set up</b>. If a database needs it, the wizard also asks for a MySQL administrator login.</p>
<p><b>What it does:</b></p>
<ul>
<li>creates the user <b>quorvel</b>, who can log in only with the app key, without a password;</li>
<li>gives it read-only access to the project folders through ACLs (installing the <code>acl</code> package when needed) — the files' own permissions do not change and the site works as before;</li>
<li>creates a MySQL user that can only read the project databases;</li>
<li>checks that a backup really works as quorvel — folders readable, databases dumpable — and only then switches the server and its projects to it. If the check fails, backups keep the previous user.</li>
</ul>
<p><b>Undo.</b> <b>Undo setup…</b> in the same section removes quorvel's access, the MySQL user and the quorvel user, and the app logs in as the previous user again with the previous project settings. To include projects added after the setup, undo it and run the wizard again.</p>`,
      ru: `
<p><b>Зачем.</b> Пользователь, под которым заходит программа, обычно может менять сайт — это root или владелец сайта. Если этот компьютер или его ключ украдут, такой доступ можно использовать во вред сайту. Пользователь, который может только читать, ограничивает ущерб чтением.</p>
<p><b>Как.</b> В разделе «Серверы» откройте сервер и в блоке <b>Безопасность доступа</b> нажмите <b>Настроить доступ только для чтения…</b>. Введите логин администратора (root или пользователь с правом sudo) и пароль — он нужен только сейчас и нигде не сохраняется — и нажмите <b>Проверить сервер</b>. Мастер покажет план; нажмите <b>Настроить</b>. Если этого требует база, мастер попросит ещё логин администратора MySQL.</p>
<p><b>Что делает мастер:</b></p>
<ul>
<li>создаёт пользователя <b>quorvel</b>, который входит только по ключу программы, без пароля;</li>
<li>даёт ему право только читать папки проектов с помощью ACL (при необходимости ставит пакет <code>acl</code>) — права самих файлов не меняются, сайт работает как раньше;</li>
<li>создаёт пользователя MySQL, который может только читать базы проектов;</li>
<li>проверяет, что бэкап под quorvel действительно работает — папки читаются, дампы баз делаются, — и только тогда переключает на него сервер и его проекты. Если проверка не прошла, бэкапы продолжают работать под прежним пользователем.</li>
</ul>
<p><b>Отмена.</b> Кнопка <b>Отменить настройку…</b> в том же блоке убирает права quorvel, удаляет пользователя MySQL и пользователя quorvel, и программа снова заходит под прежним пользователем с прежними настройками проектов. Чтобы охватить проекты, добавленные после настройки, отмените её и запустите мастер снова.</p>`,
    },
  },
  {
    id: 'projects',
    icon: 'database',
    title: { en: 'Projects and backups', ru: 'Проекты и бэкапы' },
    body: {
      en: `
<p><b>Creating a project.</b> Click <b>New project</b> and choose the server. <b>Find websites on the server</b> looks in the usual places and lists the sites with their size, database and whether they are WordPress; a click fills in the folder, the name and, when a <code>.env</code> with a database was found, the database settings. You can also type the folder; it must start with <code>/</code> or <code>~/</code>. Everything in the folder is copied.</p>
<p><b>Do not copy.</b> One pattern per line: <code>cache/</code> — a folder named cache at any level, <code>*.log</code> — all logs, <code>/tmp</code> — only at the site root.</p>
<p><b>Database:</b></p>
<ul>
<li><b>No database</b> — files only.</li>
<li><b>From .env</b> — the login and password are read from this file on the server at the moment of the backup and never stored; the path is relative to the website folder.</li>
<li><b>~/.my.cnf</b> — the login and password come from the <code>[client]</code> section of <code>~/.my.cnf</code> of the server user; you enter the database name.</li>
</ul>
<p><b>Running.</b> <b>Back up now</b> starts a backup, <b>Stop</b> cancels it, <b>Back up all</b> runs every project one after another. A run dumps the database first, then lists the site and downloads what changed, then saves a snapshot to the archive and updates the second copies. The <b>Log</b> shows each step; the folder button opens the working copy — the latest state of the site on this computer.</p>
<p><b>Results:</b></p>
<ul>
<li><b>Done</b> — everything worked and a snapshot was saved.</li>
<li><b>Warnings</b> — the snapshot was saved, but something was skipped (for example unreadable files or a copy that was not updated); the log tells what.</li>
<li><b>Error</b> — the database or the files failed, so no snapshot was saved this time; the archive keeps the previous one.</li>
<li><b>Stopped</b> — the backup was cancelled and saved no snapshot.</li>
</ul>`,
      ru: `
<p><b>Создание проекта.</b> Нажмите <b>Новый проект</b> и выберите сервер. <b>Найти сайты на сервере</b> ищет в обычных местах и показывает сайты с размером, базой и признаком WordPress; щелчок заполняет папку, название и, если найден <code>.env</code> с базой, настройки базы. Папку можно вписать и вручную; она должна начинаться с <code>/</code> или <code>~/</code>. Копируется всё содержимое папки.</p>
<p><b>Не копировать.</b> По одному шаблону на строку: <code>cache/</code> — папка cache на любом уровне, <code>*.log</code> — все логи, <code>/tmp</code> — только в корне сайта.</p>
<p><b>База данных:</b></p>
<ul>
<li><b>Без базы</b> — только файлы.</li>
<li><b>Из .env</b> — логин и пароль берутся из этого файла на сервере в момент бэкапа и нигде не сохраняются; путь указывается относительно папки сайта.</li>
<li><b>~/.my.cnf</b> — логин и пароль берутся из раздела <code>[client]</code> файла <code>~/.my.cnf</code> пользователя на сервере; имя базы вы указываете сами.</li>
</ul>
<p><b>Запуск.</b> <b>Сделать бэкап</b> запускает бэкап, <b>Остановить</b> отменяет его, <b>Бэкап всех</b> запускает все проекты по очереди. Сначала выгружается база, затем составляется список файлов сайта и скачивается изменившееся, затем снимок сохраняется в архив и обновляются вторые копии. Каждый шаг виден в <b>Журнале</b>; кнопка с папкой открывает рабочую копию — последнее состояние сайта на этом компьютере.</p>
<p><b>Итоги:</b></p>
<ul>
<li><b>Готово</b> — всё прошло, снимок сохранён.</li>
<li><b>Есть предупреждения</b> — снимок сохранён, но что-то пропущено (например, нечитаемые файлы или не обновилась копия); подробности в журнале.</li>
<li><b>Ошибка</b> — не удалось выгрузить базу или файлы, поэтому в этот раз снимок не сохранён; в архиве остаётся предыдущий.</li>
<li><b>Остановлен</b> — бэкап отменён, снимок не сохранён.</li>
</ul>`,
    },
  },
  {
    id: 'schedule',
    icon: 'clock',
    title: { en: 'Schedule', ru: 'Расписание' },
    body: {
      en: `
<p>Each project has its own schedule in its form: <b>Off</b>, <b>Every day</b> at a chosen time (on chosen days; no day selected means every day), or <b>Every N hours</b> (1, 2, 3, 4, 6, 8, 12 or 24). The project card shows when the next backup is due.</p>
<ul>
<li><b>Backups run while the app runs</b> — also with the window closed, from the tray. Scheduled backups start one at a time; the others wait their turn.</li>
<li><b>Catching up.</b> If the computer was off or asleep at the planned time, the missed backup runs as soon as the app is running again. Only the latest missed run is made, not every one.</li>
<li><b>Retries.</b> When a scheduled backup fails, it is retried up to 5 times every 30 minutes. After that a daily project waits for its next time and an interval project tries again after its interval.</li>
<li><b>Sleep prevention.</b> While a backup runs, the app keeps the computer from going to sleep (the screen may still turn off).</li>
<li><b>Autostart.</b> Turn on <b>Start Quorvel at login</b> in Settings → Background: the app then starts hidden in the tray, and schedules work without opening the window.</li>
</ul>`,
      ru: `
<p>У каждого проекта своё расписание в его форме: <b>Выключено</b>, <b>Каждый день</b> в выбранное время (в выбранные дни; если ни один день не выбран — каждый день) или <b>Каждые N часов</b> (1, 2, 3, 4, 6, 8, 12 или 24). На карточке проекта видно, когда будет следующий бэкап.</p>
<ul>
<li><b>Бэкапы идут, пока работает программа</b> — в том числе при закрытом окне, из трея. Бэкапы по расписанию запускаются по одному, остальные ждут своей очереди.</li>
<li><b>Догоняющий запуск.</b> Если в назначенное время компьютер был выключен или спал, пропущенный бэкап выполнится, как только программа снова заработает. Делается только последний пропущенный запуск, а не все подряд.</li>
<li><b>Повторы.</b> Если бэкап по расписанию не удался, он повторяется до 5 раз каждые 30 минут. После этого проект с ежедневным расписанием ждёт следующего времени, а с интервалом — пробует снова через свой интервал.</li>
<li><b>Без сна.</b> Пока идёт бэкап, программа не даёт компьютеру уснуть (экран при этом может погаснуть).</li>
<li><b>Автозапуск.</b> Включите <b>Запускать Quorvel при входе в систему</b> в «Настройки» → «Фоновая работа»: программа будет стартовать свёрнутой в трей, и расписание будет работать без открытия окна.</li>
</ul>`,
    },
  },
  {
    id: 'snapshots',
    icon: 'restore',
    title: { en: 'Snapshots and restore', ru: 'Снимки и восстановление' },
    body: {
      en: `
<p>In Snapshots choose a project on the left. When second copies exist, <b>From:</b> chooses the source: the <b>Main archive</b> or one of the copies. Each row shows the date, size, number of files, what the snapshot added to the archive and how many files were new or changed.</p>
<p><b>Restoring.</b> Click <b>Restore…</b> on a snapshot and browse its folders:</p>
<ul>
<li>a click on a file selects it — only that file is restored;</li>
<li>with nothing selected, the open folder is restored;</li>
<li>at the top level, with nothing selected, the <b>Whole snapshot</b> is restored: website files and database.</li>
</ul>
<p><b>Where</b> proposes a new folder under Downloads → Quorvel, named after the project with the snapshot's date and time. A restore only writes into an empty or new folder on this computer; <b>the server is not touched</b>.</p>
<p><b>What a snapshot holds:</b></p>
<ul>
<li><code>files</code> — the website's files;</li>
<li><code>db</code> — the database dump as plain SQL, a file named after the database with <code>.sql</code>;</li>
<li><code>manifest.tsv</code> — the list of all files with their permissions, times, symbolic links and original names.</li>
</ul>
<p><b>Putting data back on the site</b> is done by hand, on purpose: upload the needed files to the site folder (for example over SFTP) and, for the database, import the dump, for example <code>mysql database_name &lt; database_name.sql</code>. Make a fresh backup first, so the current state stays in the archive too.</p>`,
      ru: `
<p>В разделе «Снимки» выберите проект слева. Если настроены вторые копии, список <b>Откуда:</b> выбирает источник: <b>Основной архив</b> или одну из копий. В каждой строке — дата, размер, число файлов, сколько снимок добавил в архив и сколько файлов было новых и изменённых.</p>
<p><b>Восстановление.</b> Нажмите <b>Восстановить…</b> у снимка и откройте нужную папку:</p>
<ul>
<li>щелчок по файлу выбирает его — восстановится только он;</li>
<li>если ничего не выбрано, восстанавливается открытая папка;</li>
<li>в корне без выбора восстанавливается <b>Весь снимок</b>: файлы сайта и база.</li>
</ul>
<p>В поле <b>Куда</b> предлагается новая папка в «Загрузки» → Quorvel с названием проекта, датой и временем снимка. Восстановление пишет только в пустую или новую папку на этом компьютере; <b>сервер не затрагивается</b>.</p>
<p><b>Что лежит в снимке:</b></p>
<ul>
<li><code>files</code> — файлы сайта;</li>
<li><code>db</code> — дамп базы в виде обычного SQL, файл с именем базы и расширением <code>.sql</code>;</li>
<li><code>manifest.tsv</code> — список всех файлов с правами, временем, символическими ссылками и исходными именами.</li>
</ul>
<p><b>Вернуть данные на сайт</b> нужно вручную, и это сделано намеренно: загрузите нужные файлы в папку сайта (например, по SFTP), а базу импортируйте из дампа, например <code>mysql имя_базы &lt; имя_базы.sql</code>. Перед этим сделайте свежий бэкап, чтобы текущее состояние тоже осталось в архиве.</p>`,
    },
  },
  {
    id: 'archive',
    icon: 'archive',
    title: { en: 'Archive, password and retention', ru: 'Архив, пароль и хранение' },
    body: {
      en: `
<p><b>Where.</b> The snapshots of all projects live in one encrypted archive: the folder <code>archive</code> in the backup folder, which is <code>Quorvel</code> in your home folder unless you chose another one. A <code>README.txt</code> beside it explains what the folder is. Do not change or delete files in it by hand.</p>
<p><b>Password.</b> The first backup creates the archive with a generated password of 32 random characters and keeps it in the desktop's keyring (Secret Service). <b>Write it down</b> (Settings → Archive password → Show or Copy) and keep it apart from this computer: if the computer breaks, the password is the only way into the archive and its copies. You can also set your own password of at least 12 characters before the first backup, or change it later with <b>Change password…</b> — reachable copies get the new password too.</p>
<p><b>Folder.</b> <b>Change…</b> in the Archive section chooses another backup folder, for example an external drive or a NAS. A new archive is then created there on the next backup; the old one stays where it was. If the chosen folder already holds an archive, enter its password.</p>
<p><b>Check.</b> Every 30 days, when nothing else runs, the app checks the archive's structure and reads back a sample of the data; <b>Check archive</b> does it at once. A failed check is also reported to Telegram.</p>
<p><b>Retention.</b> After each backup, snapshots beyond the rules are removed. By default a project keeps the 3 latest snapshots, one per day for 7 days, one per week for 4 weeks and one per month for 12 months (3/7/4/12). Space is freed at most once a week. A new snapshot only takes space for what changed, so keeping many is cheap.</p>`,
      ru: `
<p><b>Где.</b> Снимки всех проектов хранятся в одном зашифрованном архиве: папка <code>archive</code> в папке для бэкапов — это <code>Quorvel</code> в вашей домашней папке, если вы не выбрали другую. Рядом лежит <code>README.txt</code> с пояснением, что это за папка. Не меняйте и не удаляйте файлы в ней вручную.</p>
<p><b>Пароль.</b> Первый бэкап создаёт архив со сгенерированным паролем из 32 случайных символов и хранит его в связке ключей рабочего стола (Secret Service). <b>Запишите его</b> («Настройки» → «Пароль архива» → «Показать» или «Скопировать») и храните отдельно от компьютера: если компьютер сломается, только пароль откроет архив и его копии. До первого бэкапа можно задать свой пароль не короче 12 символов, а позже сменить его кнопкой <b>Сменить пароль…</b> — доступные копии тоже получат новый пароль.</p>
<p><b>Папка.</b> <b>Изменить…</b> в блоке «Архив» выбирает другую папку для бэкапов, например внешний диск или NAS. При следующем бэкапе там создаётся новый архив, прежний остаётся на месте. Если в выбранной папке уже есть архив, введите его пароль.</p>
<p><b>Проверка.</b> Раз в 30 дней, когда ничего другого не идёт, программа проверяет структуру архива и выборочно перечитывает данные; <b>Проверить архив</b> делает это сразу. О неудачной проверке приходит сообщение в Telegram.</p>
<p><b>Хранение.</b> После каждого бэкапа лишние снимки удаляются по правилам. По умолчанию у проекта хранятся 3 последних снимка, по одному за день за 7 дней, за неделю — 4 недели и за месяц — 12 месяцев (3/7/4/12). Место освобождается не чаще раза в неделю. Новый снимок занимает место только за счёт изменений, поэтому хранить много версий недорого.</p>`,
    },
  },
  {
    id: 'copies',
    icon: 'cloud',
    title: { en: 'Second archive copy', ru: 'Вторая копия архива' },
    body: {
      en: `
<p>If something happens to this computer, the archive goes with it. A second copy is the same encrypted archive, with the same password, kept elsewhere. It is updated after every backup and can be browsed and restored in Snapshots. Add one in Settings → Second archive copy → <b>Add location</b>. Three kinds:</p>
<ul>
<li><b>Folder or drive</b> — an external drive, USB stick or network folder; a <code>Quorvel-archive</code> folder is created inside. If the drive is not connected during a backup, you get a warning and the copy catches up next time.</li>
<li><b>Another server</b> — a folder in the home folder of the user the app logs in as on one of your servers. Pick a different server from the ones you back up: the copy must survive their failure.</li>
<li><b>S3 cloud</b> — any S3-compatible storage.</li>
</ul>
<p><b>Yandex Object Storage.</b> In the cloud console create a bucket; create a service account with a role that can write to the bucket (for example <code>storage.editor</code>); create a static access key for it. Enter the bucket name, the key ID and the secret key. The secret key is kept in the desktop's keyring (Secret Service), not in the settings file.</p>
<p><b>Statuses:</b> “Not copied yet” — the copy has never been updated; “Updated …” — the last update worked; “Failed …” — the last update failed, with the reason. <b>Copy now</b> updates a copy at once with all snapshots. Removing a copy from the settings keeps the data already copied.</p>`,
      ru: `
<p>Если с этим компьютером что-то случится, архив пропадёт вместе с ним. Вторая копия — тот же зашифрованный архив с тем же паролем в другом месте. Она обновляется после каждого бэкапа, снимки из неё можно смотреть и восстанавливать в разделе «Снимки». Добавить копию: «Настройки» → «Вторая копия архива» → <b>Добавить место</b>. Варианты:</p>
<ul>
<li><b>Папка или диск</b> — внешний диск, флешка или сетевая папка; внутри появится папка <code>Quorvel-archive</code>. Если диск не подключён во время бэкапа, программа предупредит и докопирует в следующий раз.</li>
<li><b>Другой сервер</b> — папка в домашней папке пользователя, под которым программа заходит на один из ваших серверов. Выбирайте не тот сервер, который бэкапите: копия должна пережить его поломку.</li>
<li><b>Облако S3</b> — любое S3-совместимое хранилище.</li>
</ul>
<p><b>Yandex Object Storage.</b> В консоли облака создайте бакет; создайте сервисный аккаунт с ролью, которая может писать в бакет (например, <code>storage.editor</code>); создайте для него статический ключ доступа. Укажите имя бакета, идентификатор ключа и секретный ключ. Секретный ключ хранится в связке ключей рабочего стола (Secret Service), а не в файле настроек.</p>
<p><b>Статусы:</b> «Ещё не копировалась» — копия ни разу не обновлялась; «Обновлена …» — последнее обновление прошло; «Ошибка …» — последнее обновление не удалось, с причиной. <b>Копировать сейчас</b> сразу обновляет копию всеми снимками. Если убрать копию из настроек, уже скопированные данные останутся на месте.</p>`,
    },
  },
  {
    id: 'telegram',
    icon: 'send',
    title: { en: 'Telegram notifications', ru: 'Уведомления в Telegram' },
    body: {
      en: `
<p>Quorvel writes to you through your own Telegram bot. Failed backups and failed archive checks are always reported; successful backups and backups with warnings only if you wish.</p>
<ol>
<li>In Telegram open <b>@BotFather</b>, send <code>/newbot</code>, choose a name and a username ending with <code>bot</code>.</li>
<li>BotFather replies with a <b>token</b>. Paste it in Settings → Telegram notifications and click <b>Connect</b>.</li>
<li>Click the bot's link under step 3: it opens your bot in Telegram with a one-time code, and <b>Start</b> sends it. Where the link does not open, send the bot the shown message <code>/start CODE</code> yourself, in a private chat. Then come back and click <b>Find my chat</b>. The bot greets you in that chat. Only this code from a private chat connects a chat; a new code is made at every connection.</li>
</ol>
<p><b>Send a test message</b> checks that everything works. The token is kept in the desktop's keyring (Secret Service), never in the settings file; <b>Disconnect</b> removes it.</p>`,
      ru: `
<p>Quorvel пишет вам через вашего собственного бота в Telegram. О неудачных бэкапах и проверках архива сообщения приходят всегда, об успешных бэкапах и бэкапах с предупреждениями — по желанию.</p>
<ol>
<li>Откройте в Telegram <b>@BotFather</b>, отправьте <code>/newbot</code>, придумайте имя и адрес, оканчивающийся на <code>bot</code>.</li>
<li>BotFather пришлёт <b>токен</b>. Вставьте его в «Настройки» → «Уведомления в Telegram» и нажмите <b>Подключить</b>.</li>
<li>Нажмите ссылку на бота в шаге 3: она откроет вашего бота в Telegram с одноразовым кодом, и «Начать» (Start) отправит его. Если ссылка не открывается, отправьте боту показанное сообщение <code>/start КОД</code> сами, в личном чате. Затем вернитесь и нажмите <b>Найти мой чат</b>. Бот пришлёт приветствие в этот чат. Чат подключает только этот код из личного чата; при каждом подключении код новый.</li>
</ol>
<p><b>Отправить тестовое сообщение</b> проверяет, что всё работает. Токен хранится в связке ключей рабочего стола (Secret Service), а не в файле настроек; <b>Отключить</b> удаляет его.</p>`,
    },
  },
  {
    id: 'background',
    icon: 'power',
    title: { en: 'Background and tray', ru: 'Фоновая работа и трей' },
    body: {
      en: `
<p><b>Closing the window does not stop the app.</b> It stays in the tray (the notification area) and keeps running scheduled backups. On a desktop that shows no notification-area icons (GNOME without an extension for them), closing the window minimizes it instead, so the app always stays in reach.</p>
<p>The tray menu shows what is going on — the backups running now, or the time of the next one — and offers <b>Open Quorvel</b>, <b>Back up all projects</b> and <b>Quit Quorvel</b>.</p>
<p><b>Quitting during a backup</b> asks first: quitting stops the backup, and no snapshot of it reaches the archive. Choose <b>Stop and quit</b> or <b>Don't quit</b>.</p>
<p><b>Autostart.</b> With <b>Start Quorvel at login</b> (Settings → Background) the app starts with your session, hidden in the tray, so schedules work without you opening it.</p>`,
      ru: `
<p><b>Закрытие окна не останавливает программу.</b> Она остаётся в трее (в области уведомлений) и продолжает делать бэкапы по расписанию. Если рабочий стол не показывает значки области уведомлений (GNOME без расширения для них), закрытие окна сворачивает его, чтобы программа всегда оставалась под рукой.</p>
<p>Меню значка в трее показывает, что происходит, — какие бэкапы идут сейчас или когда следующий, — и содержит пункты <b>Открыть Quorvel</b>, <b>Сделать бэкап всех проектов</b> и <b>Выйти из Quorvel</b>.</p>
<p><b>Выход во время бэкапа</b> требует подтверждения: бэкап остановится, и его снимок в архив не попадёт. Выберите <b>Остановить и выйти</b> или <b>Не выходить</b>.</p>
<p><b>Автозапуск.</b> С настройкой <b>Запускать Quorvel при входе в систему</b> («Настройки» → «Фоновая работа») программа стартует вместе с сеансом, свёрнутой в трей, и расписание работает без открытия окна.</p>`,
    },
  },
  {
    id: 'updates',
    icon: 'download',
    title: { en: 'App updates', ru: 'Обновления программы' },
    body: {
      en: `
<p>The app looks for new versions by itself every few hours. Every update is <b>signed by the developer</b>, and the downloaded file is checked against the signed description: a tampered or damaged file is never installed.</p>
<p>A downloaded update installs when the window is closed and no backup is running, then the app restarts in the tray. You can also click <b>Restart and update</b> in Settings → Updates; if a backup is running, the update waits until it ends. Settings, passwords and the archive are not touched by updates, and after an update the app shows what is new.</p>
<p><b>Three options:</b></p>
<ul>
<li><b>Check for updates automatically</b> — off means the app looks only when you click <b>Check now</b>.</li>
<li><b>Install without asking</b> — off means updates are announced but downloaded and installed only when you click <b>Update</b>.</li>
<li><b>Get beta versions</b> — new features earlier, with a higher chance of bugs.</li>
</ul>`,
      ru: `
<p>Программа сама ищет новые версии раз в несколько часов. Каждое обновление <b>подписано разработчиком</b>, а скачанный файл сверяется с подписанным описанием: подменённый или повреждённый файл не будет установлен.</p>
<p>Скачанное обновление устанавливается, когда окно закрыто и бэкап не идёт, после чего программа перезапускается в трее. Можно и нажать <b>Перезапустить и обновить</b> в «Настройки» → «Обновления»; если идёт бэкап, обновление дождётся его окончания. Настройки, пароли и архив при обновлении не меняются, а после обновления программа покажет, что нового.</p>
<p><b>Три настройки:</b></p>
<ul>
<li><b>Проверять обновления автоматически</b> — если выключено, программа ищет обновления только по кнопке <b>Проверить сейчас</b>.</li>
<li><b>Устанавливать без вопросов</b> — если выключено, о новой версии программа сообщит, но скачает и установит её только по кнопке <b>Обновить</b>.</li>
<li><b>Получать бета-версии</b> — новые функции раньше, но выше вероятность ошибок.</li>
</ul>`,
    },
  },
  {
    id: 'disaster',
    icon: 'alert',
    title: { en: 'If the computer breaks', ru: 'Если компьютер сломается' },
    body: {
      en: `
<p>Prepare now, while everything works:</p>
<ul>
<li><b>Keep the archive password</b> outside this computer — in a password manager or on paper. Without it the archive and its copies cannot be opened by anyone.</li>
<li><b>Set up a second copy</b> on another drive, server or cloud, so the snapshots survive the loss of this computer.</li>
</ul>
<p><b>Opening the archive without Quorvel.</b> The archive and every copy are standard repositories of the open-source backup program <b>restic</b>, so restic alone can open them on any computer. It asks for the archive password. The repository is:</p>
<ul>
<li>the main archive — the folder <code>archive</code> in the backup folder;</li>
<li>a folder copy — <code>Quorvel-archive</code> inside the chosen folder;</li>
<li>a server copy — <code>sftp:user@host:quorvel-archive</code> (the folder from the copy's settings);</li>
<li>a cloud copy — <code>s3:</code>, the endpoint, the bucket and the folder, e.g. <code>s3:https://storage.yandexcloud.net/my-bucket/quorvel</code>, with the access key in the variables <code>AWS_ACCESS_KEY_ID</code> and <code>AWS_SECRET_ACCESS_KEY</code>.</li>
</ul>
<p>List the snapshots (each is tagged <code>qv:</code> and the project's ID) and restore one into a new folder:</p>
<p><code>restic -r REPOSITORY snapshots</code><br /><code>restic -r REPOSITORY restore SNAPSHOT_ID --target NEW_FOLDER</code></p>`,
      ru: `
<p>Подготовьтесь сейчас, пока всё работает:</p>
<ul>
<li><b>Храните пароль архива</b> вне этого компьютера — в менеджере паролей или на бумаге. Без него архив и его копии не откроет никто.</li>
<li><b>Настройте вторую копию</b> на другом диске, сервере или в облаке, чтобы снимки пережили потерю этого компьютера.</li>
</ul>
<p><b>Как открыть архив без Quorvel.</b> Архив и все копии — стандартные репозитории открытой программы резервного копирования <b>restic</b>, поэтому их можно открыть одной restic на любом компьютере. Она запросит пароль архива. Репозиторий — это:</p>
<ul>
<li>основной архив — папка <code>archive</code> в папке для бэкапов;</li>
<li>копия в папке — <code>Quorvel-archive</code> внутри выбранной папки;</li>
<li>копия на сервере — <code>sftp:user@host:quorvel-archive</code> (папка из настроек копии);</li>
<li>копия в облаке — <code>s3:</code>, адрес, бакет и папка, например <code>s3:https://storage.yandexcloud.net/my-bucket/quorvel</code>, а ключ доступа — в переменных <code>AWS_ACCESS_KEY_ID</code> и <code>AWS_SECRET_ACCESS_KEY</code>.</li>
</ul>
<p>Посмотрите список снимков (каждый помечен тегом <code>qv:</code> с идентификатором проекта) и восстановите нужный в новую папку:</p>
<p><code>restic -r РЕПОЗИТОРИЙ snapshots</code><br /><code>restic -r РЕПОЗИТОРИЙ restore ID_СНИМКА --target НОВАЯ_ПАПКА</code></p>`,
    },
  },
  {
    id: 'files',
    icon: 'folder',
    title: { en: 'Where things are stored', ru: 'Где что хранится' },
    body: {
      en: `
<ul>
<li><b>Archive</b> — the folder <code>archive</code> in the backup folder (<code>Quorvel</code> in your home folder by default, or the one chosen in Settings → Archive), with <code>README.txt</code> beside it.</li>
<li><b>Working copies</b> — the latest state of each site, in <code>work</code> in the data folder: <code>files</code> (site files), <code>db</code> (database dump), <code>manifest.tsv</code> and <code>logs</code> (the logs of the last 100 runs). They are not encrypted: turn on disk encryption.</li>
<li><b>Data folder</b> — <code>Quorvel</code> in the user's application data folder (<code>~/.local/share</code>, or <code>$XDG_DATA_HOME</code> when set): settings (<code>config.json</code>), the app key (<code>keys</code>), trusted server keys (<code>known_hosts</code>). Settings → Data folder opens it.</li>
<li><b>Secrets</b> — the archive password, copy keys and the bot token live in the desktop's keyring (Secret Service); only when it is not available, in owner-only files in <code>secrets</code> in the data folder.</li>
<li><b>Restored files</b> — in Downloads → Quorvel, one new folder per restore, unless you choose another one.</li>
</ul>
<p><b>Renamed files.</b> Some file names from a Linux server are not allowed on this computer's disk, or differ from another only by letter case. Such files are stored under a changed name (for example with <code>~2</code> appended); the original name is recorded in <code>manifest.tsv</code>, and the log mentions each one.</p>`,
      ru: `
<ul>
<li><b>Архив</b> — папка <code>archive</code> в папке для бэкапов (по умолчанию <code>Quorvel</code> в домашней папке или выбранная в «Настройки» → «Архив»), рядом с ней <code>README.txt</code>.</li>
<li><b>Рабочие копии</b> — последнее состояние каждого сайта, в <code>work</code> в папке данных: <code>files</code> (файлы сайта), <code>db</code> (дамп базы), <code>manifest.tsv</code> и <code>logs</code> (журналы последних 100 запусков). Они не зашифрованы: включите шифрование диска.</li>
<li><b>Папка данных</b> — <code>Quorvel</code> в папке данных приложений пользователя (<code>~/.local/share</code> или <code>$XDG_DATA_HOME</code>, если задана): настройки (<code>config.json</code>), ключ приложения (<code>keys</code>), ключи доверенных серверов (<code>known_hosts</code>). Открыть её можно в «Настройки» → «Папка данных».</li>
<li><b>Секреты</b> — пароль архива, ключи копий и токен бота хранятся в связке ключей рабочего стола (Secret Service); только если оно недоступно — в файлах, доступных лишь владельцу, в папке <code>secrets</code> в папке данных.</li>
<li><b>Восстановленные файлы</b> — в «Загрузки» → Quorvel, для каждого восстановления новая папка, если вы не выбрали другую.</li>
</ul>
<p><b>Переименованные файлы.</b> Некоторые имена файлов с Linux-сервера недопустимы на диске этого компьютера или отличаются от других только регистром букв. Такие файлы сохраняются под изменённым именем (например, с добавкой <code>~2</code>); исходное имя записано в <code>manifest.tsv</code>, а в журнале упомянут каждый такой файл.</p>`,
    },
  },
  {
    id: 'security',
    icon: 'lock',
    title: { en: 'Security', ru: 'Безопасность' },
    body: {
      en: `
<ul>
<li><b>The app key.</b> An SSH key created on this computer; only its public part goes to servers, the private part never leaves the data folder.</li>
<li><b>No stored server or database passwords.</b> A server password is used once to add the key and then forgotten; administrator passwords of the setup wizard likewise. Database logins are read from the server at backup time and never kept.</li>
<li><b>Server keys are checked</b> on every connection; an unknown or changed key stops the connection until you confirm it.</li>
<li><b>Signed updates.</b> The app installs only updates signed by the developer and files that match the signed description.</li>
<li><b>Encrypted archive.</b> Snapshots are encrypted with AES-256 under your archive password; copies on drives, servers and in the cloud are encrypted the same way.</li>
<li><b>Working copies are not encrypted.</b> The latest state of each site lies on this computer as plain files that only your user account can read — use full-disk encryption (such as LUKS).</li>
</ul>`,
      ru: `
<ul>
<li><b>Ключ приложения.</b> SSH-ключ, созданный на этом компьютере; на серверы попадает только его публичная часть, приватная не покидает папку данных.</li>
<li><b>Пароли серверов и баз не хранятся.</b> Пароль сервера нужен один раз, чтобы добавить ключ, и сразу забывается; так же и пароли администратора в мастере настройки. Логины баз читаются с сервера в момент бэкапа и не сохраняются.</li>
<li><b>Ключи серверов проверяются</b> при каждом подключении; незнакомый или изменившийся ключ останавливает подключение, пока вы его не подтвердите.</li>
<li><b>Подписанные обновления.</b> Программа устанавливает только обновления, подписанные разработчиком, и только файлы, совпадающие с подписанным описанием.</li>
<li><b>Зашифрованный архив.</b> Снимки шифруются AES-256 с вашим паролем архива; копии на дисках, серверах и в облаке зашифрованы так же.</li>
<li><b>Рабочие копии не зашифрованы.</b> Последнее состояние каждого сайта лежит на этом компьютере обычными файлами, доступными только вашей учётной записи, — используйте шифрование всего диска (например, LUKS).</li>
</ul>`,
    },
  },
  {
    id: 'faq',
    icon: 'search',
    title: { en: 'FAQ and common errors', ru: 'Вопросы и частые ошибки' },
    body: {
      en: `
<p><b>“The server rejected the key or password.”</b> Check the user name. With the app key, click the check button: the app offers to add its key by password. If password login is disabled on the server, add the key by hand (the window shows the line to put into <code>~/.ssh/authorized_keys</code>).</p>
<p><b>“Folder … was not found on the server or is not accessible.”</b> Check the website folder in the project form; it must start with <code>/</code> or <code>~/</code>. On a server with read-only access, a project added after the setup is not readable by quorvel: undo the setup and run it again.</p>
<p><b>“MySQL denied access.”</b> The login in <code>.env</code> or <code>~/.my.cnf</code> is wrong or has no rights to that database. Check the file on the server, the path to <code>.env</code> (relative to the website folder) and the database name.</p>
<p><b>Backup finished with warnings.</b> The snapshot was saved, but something was skipped — unreadable files, a folder without access, a copy that was not updated. The project's <b>Log</b> lists each warning.</p>
<p><b>“The archive already exists, but its password is not on this computer.”</b> The chosen backup folder holds an archive made elsewhere. Enter its password in Settings → Archive password.</p>
<p><b>The first backup is slow.</b> It downloads the whole site and database once; next backups download only changes and are much faster.</p>
<p><b>Scheduled backups do not run.</b> They run only while the app runs: keep it in the tray (do not quit) and turn on start at login. Check that the project's schedule is not Off and that the server key is confirmed.</p>
<p><b>Telegram is silent.</b> Make sure you tapped Start in the bot and clicked Find my chat, then send a test message. “Could not reach Telegram” means a network problem: check the internet connection, VPN or proxy. Successful backups are reported only with that option on.</p>`,
      ru: `
<p><b>«Сервер не принял ключ или пароль».</b> Проверьте имя пользователя. Для ключа приложения нажмите кнопку проверки — программа предложит добавить ключ по паролю. Если вход по паролю на сервере отключён, добавьте ключ вручную (в окне есть строка для <code>~/.ssh/authorized_keys</code>).</p>
<p><b>«Папка … на сервере не найдена или недоступна».</b> Проверьте папку сайта в форме проекта; путь должен начинаться с <code>/</code> или <code>~/</code>. На сервере с доступом только для чтения проект, добавленный после настройки, пользователю quorvel не виден: отмените настройку и выполните её снова.</p>
<p><b>«MySQL отказал в доступе».</b> Логин в <code>.env</code> или <code>~/.my.cnf</code> неверный или у него нет прав на эту базу. Проверьте файл на сервере, путь к <code>.env</code> (относительно папки сайта) и имя базы.</p>
<p><b>Бэкап завершился с предупреждениями.</b> Снимок сохранён, но что-то пропущено — нечитаемые файлы, папка без доступа, не обновившаяся копия. Каждое предупреждение есть в <b>Журнале</b> проекта.</p>
<p><b>«Архив уже существует, но пароля от него нет на этом компьютере».</b> В выбранной папке для бэкапов лежит архив, созданный в другом месте. Введите его пароль в «Настройки» → «Пароль архива».</p>
<p><b>Первый бэкап идёт долго.</b> Он один раз скачивает весь сайт и базу; следующие бэкапы скачивают только изменения и идут гораздо быстрее.</p>
<p><b>Бэкапы по расписанию не запускаются.</b> Они идут, только пока работает программа: держите её в трее (не выходите) и включите запуск при входе в систему. Проверьте, что расписание проекта не «Выключено» и ключ сервера подтверждён.</p>
<p><b>Telegram молчит.</b> Убедитесь, что вы нажали «Начать» (Start) у бота и «Найти мой чат», затем отправьте тестовое сообщение. «Не удалось связаться с Telegram» означает проблему сети: проверьте интернет, VPN или прокси. Об успешных бэкапах бот пишет, только если это включено.</p>`,
    },
  },
];
