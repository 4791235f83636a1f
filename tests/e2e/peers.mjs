// The real servers of the end-to-end tests: tests/e2e/peers_launcher (sshd with the test user,
// MariaDB, a site in the user's ~/www/). It ends them itself when our end of its input closes,
// which also happens when this process dies.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

const launcher = process.env.QV_PEERS_LAUNCHER;

/**
 * Starts the servers; resolves with what the launcher printed ({host, port, user, password, home,
 * fingerprint, site, database, files}, and with `s3` an S3 server over TLS as {endpoint, ca,
 * keyId}, with `setup` administrators for the access setup as `admins`: {sudo, nopasswd, nosudo,
 * password}), `command(line)` that resolves with the answer to one command, and `stop()`.
 * The servers outlive a test, so `fingerprint` is always the host key's current one.
 */
export function startPeers({ s3 = false, setup = false } = {}) {
  if (!launcher) throw new Error('QV_PEERS_LAUNCHER must name the peers launcher');
  const args = s3 ? ['--s3'] : setup ? ['--setup'] : [];
  const proc = spawn(launcher, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  const lines = createInterface({ input: proc.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.resolve(JSON.parse(line)));
  const ended = new Promise((resolve) => proc.once('exit', resolve));
  ended.then((code) => {
    for (const w of waiting.splice(0)) w.reject(new Error(`peers launcher ended with ${code}: ${stderr}`));
  });
  const next = () => new Promise((resolve, reject) => waiting.push({ resolve, reject }));

  return next().then((info) => ({
    ...info,
    /** Sends one command; a new host key's fingerprint also becomes `fingerprint`. */
    async command(line) {
      const answer = next();
      proc.stdin.write(`${line}\n`);
      const a = await answer;
      if (a.error) throw new Error(`${line}: ${a.error}`);
      if (a.fingerprint) this.fingerprint = a.fingerprint;
      return a;
    },
    stop() {
      proc.stdin.end();
      return ended;
    },
  }));
}

/**
 * The browser and the servers, started side by side. When either fails, the other is closed
 * before the failure is thrown: a browser left running would keep the test file's process alive
 * until the test's time limit instead of failing at once.
 */
export async function startBrowserAndPeers(launchBrowser, options) {
  const [browser, peers] = await Promise.allSettled([launchBrowser(), startPeers(options)]);
  if (browser.status === 'fulfilled' && peers.status === 'fulfilled') return [browser.value, peers.value];
  await Promise.allSettled([
    browser.status === 'fulfilled' ? browser.value.close() : null,
    peers.status === 'fulfilled' ? peers.value.stop() : null,
  ]);
  throw browser.status === 'rejected' ? browser.reason : peers.reason;
}
