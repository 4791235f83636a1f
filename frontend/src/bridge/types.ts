// Records that cross the bridge, member for member as the backend writes them.
// Times are RFC 3339 texts; a time beginning with "0001" means never.
// Absent references arrive as null, and lists may arrive as null too.

export type Time = string;
export type Lang = 'ru' | 'en';

export interface AppInfo {
  version: string;
  dataDir: string;
  publicKey: string;
  keyPath: string;
  os: string;
  language: string;
}

export type CheckStatus = 'ok' | 'warning' | 'error';

export interface CheckInfo {
  status: CheckStatus;
  message: string;
  at: Time;
  system: string;
}

export type DBMode = 'none' | 'env' | 'mycnf';

export interface DBConfig {
  mode: DBMode;
  envPath: string;
  name: string;
}

export interface ProjectPrev {
  root: string;
  db: DBConfig;
}

export interface ServerSetup {
  user: string;
  prevUser: string;
  at: Time;
  projects: Record<string, ProjectPrev> | null;
  mysql: boolean;
  dbHost: string;
  dbPort: number;
  prevAuthType: string;
  prevKeyPath: string;
}

export type AuthType = 'appkey' | 'keyfile';

export interface Server {
  id: string;
  name: string;
  host: string;
  port: number;
  user: string;
  authType: AuthType;
  keyPath: string;
  color: string;
  notes: string;
  check: CheckInfo | null;
  created: Time;
  setup: ServerSetup | null;
}

export interface Tool {
  name: string;
  found: boolean;
}

export type TestStatus = 'ok' | 'error' | 'auth_failed' | 'hostkey_unknown' | 'hostkey_changed';

export interface TestResult {
  status: TestStatus;
  message: string;
  fingerprint: string;
  keyType: string;
  latencyMs: number;
  system: string;
  hostname: string;
  tools: Tool[] | null;
  server: Server;
}

export type ScheduleMode = 'off' | 'daily' | 'interval';

export interface Schedule {
  mode: ScheduleMode;
  /** HH:MM on the 24-hour clock */
  time: string;
  /** 1 = Monday … 7 = Sunday; none means every day */
  weekdays: number[] | null;
  hours: number;
}

export type RunStatus = 'ok' | 'warning' | 'error' | 'canceled';

export interface RunInfo {
  status: RunStatus;
  message: string;
  started: Time;
  finished: Time;
  files: number;
  size: number;
  changed: number;
  downloaded: number;
  dbName: string;
  dbSize: number;
  warnings: number;
  snapshotId: string;
  archived: number;
}

export interface Project {
  id: string;
  name: string;
  serverId: string;
  color: string;
  root: string;
  excludes: string[] | null;
  db: DBConfig;
  folder: string;
  schedule: Schedule | null;
  lastRun: RunInfo | null;
  lastSuccess: Time;
  created: Time;
}

export type LogLevel = 'info' | 'ok' | 'warn' | 'error';

export interface LogLine {
  projectId: string;
  time: Time;
  level: LogLevel;
  text: string;
  /** the run the line belongs to: every run of the program gets the next number */
  runId: number;
  /** the number of the event that brought the line; lines read with the state have none */
  seq?: number;
}

export type Phase = 'connect' | 'db' | 'list' | 'files' | 'archive' | 'done';

export interface RunProgress {
  projectId: string;
  phase: Phase;
  done: number;
  total: number;
  /** as on the log lines; 0 in the state of a project that has not run */
  runId: number;
}

export interface RunState {
  running: boolean;
  lines: LogLine[] | null;
  progress: RunProgress;
}

export interface StorageInfo {
  dir: string;
  isDefault: boolean;
}

export interface Site {
  path: string;
  sizeKb: number;
  envPath: string;
  dbName: string;
  dbUser: string;
  wordpress: boolean;
}

export interface ReportProject {
  id: string;
  name: string;
  root: string;
  exists: boolean;
  envPath: string;
  dbName: string;
  dbHost: string;
  dbPort: number;
}

export interface Report {
  os: string;
  isRoot: boolean;
  acl: boolean;
  userExists: boolean;
  mysqlAdmin: boolean;
  mysqlServer: string;
  siteHome: string;
  projects: ReportProject[] | null;
  /** where the MySQL administrator's login goes: empty for the local server's socket */
  dbHost: string;
  dbPort: number;
  /** that host is neither loopback nor the server's own address */
  dbForeign: boolean;
}

export interface SetupLine {
  level: 'info' | 'ok' | 'error';
  text: string;
  /** the server being set up; one setup or undo per server at a time */
  serverId: string;
}

export interface TelegramSettings {
  botName: string;
  chatId: number;
  chatTitle: string;
  notifyOk: boolean;
  notifyWarn: boolean;
}

export interface AutomationInfo {
  autostart: boolean;
  autostartSupported: boolean;
  telegram: TelegramSettings;
  telegramConnected: boolean;
  /** While a bot is connected and no chat is paired: the bot's link with the pairing code, else "". */
  botLink: string;
  /** The window's desktop: "tray" shows notification-area icons, "noTray" does not; "" without a window. */
  desktop: '' | 'tray' | 'noTray';
  /** Desktop notifications for successful scheduled backups. */
  desktopNotifyOk: boolean;
  /** Scheduled and "back up all" backups at once (1–16)… */
  parallelRuns: number;
  /** …and of them on one server at once (1–16). */
  runsPerServer: number;
}

export interface Updates {
  manual: boolean;
  askFirst: boolean;
  beta: boolean;
  lastCheck: Time;
}

export type UpdateState =
  | 'idle'
  | 'checking'
  | 'uptodate'
  | 'available'
  | 'downloading'
  | 'ready'
  | 'installing'
  | 'error';

export interface UpdateRelease {
  version: string;
  notes: string;
  publishedAt: Time;
  size: number;
}

export interface JustUpdated {
  from: string;
  to: string;
  /** language code → release notes */
  notes: Record<string, string> | null;
}

export interface UpdateInfo {
  current: string;
  supported: boolean;
  /** installed from a package: the system's package manager updates it */
  packaged: boolean;
  settings: Updates;
  state: UpdateState;
  available: UpdateRelease | null;
  written: number;
  total: number;
  error: string;
  waiting: boolean;
  justUpdated: JustUpdated | null;
}

export interface Retention {
  last: number;
  daily: number;
  weekly: number;
  monthly: number;
}

export interface ArchiveInfo {
  root: string;
  path: string;
  isDefault: boolean;
  exists: boolean;
  hasPassword: boolean;
  passwordWhere: 'keychain' | 'file';
  retention: Retention;
  lastCheck: CheckInfo | null;
  lastPrune: Time;
  workDir: string;
  resticVersion: string;
}

export interface SnapshotInfo {
  id: string;
  shortId: string;
  /** left out when empty */
  original?: string;
  time: Time;
  files: number;
  size: number;
  added: number;
  new: number;
  changed: number;
}

export interface Node {
  name: string;
  type: string;
  path: string;
  size: number;
  mtime: Time;
}

export interface RestoreResult {
  target: string;
  files: number;
  bytes: number;
}

export interface RestoreProgress {
  done: number;
  total: number;
  /** the target folder exactly as the Restore call named it; one restore per folder at a time */
  target: string;
}

export type CopyKind = 'folder' | 'server' | 's3';

export interface CopyTarget {
  id: string;
  name: string;
  kind: CopyKind;
  path: string;
  serverId: string;
  endpoint: string;
  bucket: string;
  prefix: string;
  region: string;
  keyId: string;
  enabled: boolean;
  status: CheckInfo | null;
  created: Time;
}

/** project ID → next scheduled run */
export type NextRuns = Record<string, Time>;

/** Where the window opens when a desktop notification is clicked. */
export interface WindowShow {
  page: 'projects' | 'settings';
  /** Whose log to open; "" for none. */
  projectId: string;
}

/**
 * What every event payload carries besides its own fields: the event's number, 1, 2, 3, … in the
 * order the backend sent its events (all names together), from 1 again in a new backend process.
 */
export interface Numbered {
  seq: number;
}

/** The events the backend pushes, with their payloads. */
export interface EventMap {
  'backup:log': LogLine & Numbered;
  'backup:progress': RunProgress & Numbered;
  'backup:done': Project & { runId: number } & Numbered;
  'restore:progress': RestoreProgress & Numbered;
  'setup:log': SetupLine & Numbered;
  'update:state': UpdateInfo & Numbered;
  'window:show': WindowShow & Numbered;
}

export type EventName = keyof EventMap;
