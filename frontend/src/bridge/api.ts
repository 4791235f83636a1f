import { Bridge, connect, type Handler } from './transport';
import type {
  AppInfo,
  ArchiveInfo,
  AutomationInfo,
  CheckInfo,
  CopyTarget,
  EventMap,
  EventName,
  Lang,
  NextRuns,
  Node,
  Project,
  Report,
  RestoreResult,
  Retention,
  RunState,
  Server,
  Site,
  SnapshotInfo,
  StorageInfo,
  TestResult,
  Time,
  UpdateInfo,
  Updates,
} from './types';

/** What Apply and Undo of the setup take, in order. */
export type SetupArgs = [
  serverId: string,
  adminUser: string,
  adminPassword: string,
  mysqlUser: string,
  mysqlPassword: string,
  dbServer: string,
  skipCertCheck: boolean,
];

let current: Bridge | null = null;

/** The bridge of this page, connected on first use. */
export function bridge(): Bridge {
  return (current ??= connect(window as never));
}

/** Replaces the bridge (tests use a fake carrier). */
export function setBridge(b: Bridge | null): void {
  current = b;
}

function op<A extends unknown[], R = void>(service: string, method: string) {
  return (...args: A) => bridge().call(service, method, args) as Promise<R>;
}

/** One function per backend operation; arguments go out in this order. */
export const api = {
  AppService: {
    Info: op<[], AppInfo>('AppService', 'Info'),
    OpenDataDir: op<[]>('AppService', 'OpenDataDir'),
    SetLanguage: op<[lang: Lang]>('AppService', 'SetLanguage'),
  },
  ServerService: {
    List: op<[], Server[] | null>('ServerService', 'List'),
    Save: op<[server: Server], Server>('ServerService', 'Save'),
    Delete: op<[serverId: string]>('ServerService', 'Delete'),
    Test: op<[serverId: string], TestResult>('ServerService', 'Test'),
    TrustHostKey: op<[serverId: string, fingerprint: string], TestResult>('ServerService', 'TrustHostKey'),
    InstallKey: op<[serverId: string, password: string], TestResult>('ServerService', 'InstallKey'),
  },
  SetupService: {
    Inspect: op<[serverId: string, adminUser: string, adminPassword: string], Report>('SetupService', 'Inspect'),
    Apply: op<SetupArgs, Server>('SetupService', 'Apply'),
    Undo: op<SetupArgs, Server>('SetupService', 'Undo'),
  },
  ProjectService: {
    List: op<[], Project[] | null>('ProjectService', 'List'),
    Save: op<[project: Project], Project>('ProjectService', 'Save'),
    Delete: op<[projectId: string]>('ProjectService', 'Delete'),
    Discover: op<[serverId: string], Site[] | null>('ProjectService', 'Discover'),
    Start: op<[projectId: string]>('ProjectService', 'Start'),
    Cancel: op<[projectId: string]>('ProjectService', 'Cancel'),
    Running: op<[], string[] | null>('ProjectService', 'Running'),
    State: op<[projectId: string], RunState>('ProjectService', 'State'),
    /** "" opens the backup folder */
    OpenStorage: op<[projectId: string]>('ProjectService', 'OpenStorage'),
    /** "" returns to the default folder */
    SetStorage: op<[dir: string], StorageInfo>('ProjectService', 'SetStorage'),
  },
  ArchiveService: {
    Info: op<[], ArchiveInfo>('ArchiveService', 'Info'),
    RevealPassword: op<[], string>('ArchiveService', 'RevealPassword'),
    SetPassword: op<[password: string]>('ArchiveService', 'SetPassword'),
    ChangePassword: op<[password: string]>('ArchiveService', 'ChangePassword'),
    SetRetention: op<[retention: Retention], ArchiveInfo>('ArchiveService', 'SetRetention'),
    Check: op<[], CheckInfo>('ArchiveService', 'Check'),
    /** copyId "" is the main archive */
    Snapshots: op<[copyId: string, projectId: string], SnapshotInfo[] | null>('ArchiveService', 'Snapshots'),
    Ls: op<[copyId: string, snapshotId: string, dir: string], Node[] | null>('ArchiveService', 'Ls'),
    Restore: op<
      [copyId: string, snapshotId: string, path: string, isFolder: boolean, target: string],
      RestoreResult
    >('ArchiveService', 'Restore'),
    DefaultRestoreDir: op<[projectId: string, time: Time], string>('ArchiveService', 'DefaultRestoreDir'),
    OpenPath: op<[path: string]>('ArchiveService', 'OpenPath'),
    OpenWorkDir: op<[]>('ArchiveService', 'OpenWorkDir'),
    Copies: op<[], CopyTarget[] | null>('ArchiveService', 'Copies'),
    /** secretKey "" keeps the stored key */
    SaveCopy: op<[copy: CopyTarget, secretKey: string], CopyTarget>('ArchiveService', 'SaveCopy'),
    SyncCopy: op<[copyId: string], CopyTarget>('ArchiveService', 'SyncCopy'),
    DeleteCopy: op<[copyId: string]>('ArchiveService', 'DeleteCopy'),
  },
  AutomationService: {
    Info: op<[], AutomationInfo>('AutomationService', 'Info'),
    SetAutostart: op<[on: boolean], AutomationInfo>('AutomationService', 'SetAutostart'),
    ConnectTelegram: op<[token: string], AutomationInfo>('AutomationService', 'ConnectTelegram'),
    FindTelegramChat: op<[], AutomationInfo>('AutomationService', 'FindTelegramChat'),
    SetTelegramOptions: op<[notifyOk: boolean, notifyWarn: boolean], AutomationInfo>(
      'AutomationService',
      'SetTelegramOptions',
    ),
    SendTelegramTest: op<[]>('AutomationService', 'SendTelegramTest'),
    SetDesktopNotify: op<[ok: boolean], AutomationInfo>('AutomationService', 'SetDesktopNotify'),
    SetRunLimits: op<[total: number, perServer: number], AutomationInfo>('AutomationService', 'SetRunLimits'),
    DisconnectTelegram: op<[], AutomationInfo>('AutomationService', 'DisconnectTelegram'),
    NextRuns: op<[], NextRuns | null>('AutomationService', 'NextRuns'),
    BackupAll: op<[]>('AutomationService', 'BackupAll'),
  },
  UpdateService: {
    Info: op<[], UpdateInfo>('UpdateService', 'Info'),
    Check: op<[], UpdateInfo>('UpdateService', 'Check'),
    Install: op<[], UpdateInfo>('UpdateService', 'Install'),
    SetSettings: op<[settings: Updates], UpdateInfo>('UpdateService', 'SetSettings'),
    DismissUpdated: op<[]>('UpdateService', 'DismissUpdated'),
  },
};

/** Listens to a backend event; returns the function that stops listening. */
export function on<E extends EventName>(event: E, handler: (data: EventMap[E]) => void): () => void {
  return bridge().on(event, handler as Handler);
}
