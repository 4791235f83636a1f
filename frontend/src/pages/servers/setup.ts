// Rules of the read-only access wizard: what the plan lists, when a MySQL
// administrator is needed, which arguments Apply and Undo get, and when the
// drawer offers the setup again.

import type { SetupArgs } from '../../bridge/api';
import type { Project, Report, ReportProject, Server, ServerSetup, SetupLine } from '../../bridge/types';

/** A database host that names the server itself. */
export function localDB(host: string): boolean {
  const h = host.trim().toLowerCase();
  return h === '' || h === 'localhost' || h === '127.0.0.1' || h === '::1';
}

/** The setup must log in to MySQL as an administrator with a password. */
export function needsMySQL(report: Report): boolean {
  return (report.projects ?? []).some((p) => p.dbName !== '' && (!report.mysqlAdmin || !localDB(p.dbHost)));
}

/**
 * The database server a MySQL administrator's login goes to, as the backend
 * names it and expects it back: "host:port" (3306 when none is known, IPv6 in
 * brackets); empty for the local server's socket.
 */
export function dbTarget(host: string, port: number): string {
  if (host === '') return '';
  const p = String(port || 3306);
  return host.includes(':') ? `[${host}]:${p}` : `${host}:${p}`;
}

/** Where Apply sends the MySQL administrator's login; empty: the local socket. */
export function reportDbTarget(report: Report): string {
  return dbTarget(report.dbHost ?? '', report.dbPort ?? 0);
}

/** Where Undo sends the MySQL administrator's login to drop the user; empty: the local socket. */
export function undoDbTarget(setup: ServerSetup | null): string {
  return setup?.mysql ? dbTarget(setup.dbHost, setup.dbPort) : '';
}

/** One line of the plan: a dictionary key with its values; a problem blocks the setup, a warning asks for care. */
export interface PlanLine {
  key: string;
  values?: Record<string, string>;
  problem?: boolean;
  warning?: boolean;
}

/**
 * What Apply will do on the server. `server` is the record the wizard was
 * opened for: a server that logs in with its own key file is switched to the
 * app key, the only key the new account accepts.
 */
export function planLines(report: Report, server: Pick<Server, 'authType' | 'keyPath'>): PlanLine[] {
  const ps: ReportProject[] = report.projects ?? [];
  const lines: PlanLine[] = [{ key: report.userExists ? 'setupw.planUserExists' : 'setupw.planUser' }];
  if (!report.acl) lines.push({ key: 'setupw.planAclInstall' });
  for (const p of ps) {
    lines.push(p.exists ? { key: 'setupw.planAcl', values: { root: p.root } } : { key: 'setupw.planMissing', values: { root: p.root }, problem: true });
  }
  for (const p of ps) {
    if (p.dbName) lines.push({ key: 'setupw.planDb', values: { db: p.dbName } });
  }
  const target = reportDbTarget(report);
  if (target) {
    lines.push({ key: 'setupw.planDbServer', values: { server: target } });
    if (report.dbForeign) lines.push({ key: 'setupw.planDbForeign', values: { host: report.dbHost }, warning: true });
  }
  if (server.authType === 'keyfile') lines.push({ key: 'setupw.planAppKey', values: { path: server.keyPath } });
  return lines;
}

/** The system's name as the plan shows it. */
export function systemName(report: Report): string {
  return report.os.trim() || 'Linux';
}

export interface Credentials {
  adminUser: string;
  adminPassword: string;
  mysqlUser: string;
  mysqlPassword: string;
  /** the user confirmed the database server that the MySQL login goes to */
  dbConfirmed: boolean;
  /** the user chose not to check that server's certificate */
  skipCertCheck: boolean;
}

/** Set up may start: every folder exists, a needed MySQL login is given and its database server confirmed. */
export function canApply(report: Report, c: Pick<Credentials, 'mysqlUser' | 'dbConfirmed'>): boolean {
  if ((report.projects ?? []).some((p) => !p.exists)) return false;
  if (reportDbTarget(report) !== '' && !c.dbConfirmed) return false;
  return !needsMySQL(report) || c.mysqlUser.trim() !== '';
}

type Args = SetupArgs;

/**
 * Apply's arguments: the MySQL login only when the report asks for one, and
 * the database server only as the user confirmed it.
 */
export function applyArgs(serverId: string, report: Report, c: Credentials): Args {
  const my = needsMySQL(report);
  const target = c.dbConfirmed ? reportDbTarget(report) : '';
  return [serverId, c.adminUser, c.adminPassword, my ? c.mysqlUser : '', my ? c.mysqlPassword : '', target, target !== '' && c.skipCertCheck];
}

/**
 * Undo must drop the MySQL user on another server: only that server's
 * administrator can, so the wizard asks for the login and password up front.
 */
export function undoNeedsMySQL(setup: ServerSetup | null): boolean {
  return !!setup && setup.mysql && setup.dbHost !== '';
}

/** Undo's arguments: the MySQL login only with a typed password (always when a remote database needs it). */
export function undoArgs(serverId: string, setup: ServerSetup | null, c: Credentials): Args {
  const my = c.mysqlPassword !== '' || undoNeedsMySQL(setup);
  const target = my && c.dbConfirmed ? undoDbTarget(setup) : '';
  return [serverId, c.adminUser, c.adminPassword, my ? c.mysqlUser : '', my ? c.mysqlPassword : '', target, target !== '' && c.skipCertCheck];
}

/**
 * Undo may start: an administrator login, and the MySQL login and password
 * when a remote database needs them, with that database server confirmed.
 */
export function canUndo(setup: ServerSetup | null, c: Credentials): boolean {
  if (c.adminUser.trim() === '') return false;
  if (!undoNeedsMySQL(setup)) return true;
  return c.mysqlUser.trim() !== '' && c.mysqlPassword !== '' && c.dbConfirmed;
}

/** Projects of the server that its setup does not cover: added after it. */
export function uncoveredProjects(server: Server, projects: Project[]): Project[] {
  const setup = server.setup;
  if (!setup) return [];
  const known = setup.projects ?? {};
  return projects.filter((p) => p.serverId === server.id && !Object.hasOwn(known, p.id));
}

/**
 * A "setup:log" line belongs to a wizard while its own Apply or Undo runs and the line is of its
 * server: the backend runs one setup per server at a time, so another window's setup of another
 * server stays out of this log.
 */
export function ownLine(line: SetupLine, serverId: string, running: boolean): boolean {
  return running && line.serverId === serverId;
}
