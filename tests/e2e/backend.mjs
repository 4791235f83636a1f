// Starts `quorvel --serve` on a data folder of its own and opens Debian's Chromium on it.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const require = createRequire(new URL('../../frontend/package.json', import.meta.url));
const { chromium } = require('playwright-core');

export const program = process.env.QV_PROGRAM;
if (!program) throw new Error('QV_PROGRAM must name the quorvel program');

export function tempDir() {
  const dir = mkdtempSync(join(tmpdir(), 'qv-e2e-'));
  return { path: dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

/**
 * The backend on `dataDir` (with `env` added to its environment); resolves once it has printed
 * its address line.
 */
export function startBackend(dataDir, env = {}) {
  const proc = spawn(program, ['--serve'], {
    env: { ...process.env, BACKUP_DATA_DIR: dataDir, BACKUP_SECRETS: 'file', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address line; stderr: ${stderr}`)), 20000);
    proc.on('exit', (code) => reject(new Error(`backend ended with ${code}: ${stderr}`)));
    createInterface({ input: proc.stdout }).once('line', (line) => {
      clearTimeout(timer);
      const m = /^http:\/\/127\.0\.0\.1:(\d+)\/#token=[0-9a-f]{64}$/.exec(line);
      if (!m) return reject(new Error(`unexpected address line: ${line}`));
      resolve({
        url: line,
        port: Number(m[1]),
        stderr: () => stderr,
        stop: () =>
          new Promise((done) => {
            if (proc.exitCode !== null) return done(proc.exitCode);
            proc.removeAllListeners('exit');
            proc.once('exit', (code) => done(code));
            proc.kill('SIGTERM');
          }),
      });
    });
  });
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.QV_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}
