// Starts the real program in browser mode on a fresh data folder and drives
// Debian's Chromium against it.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '..', '..');
export const binary = process.env.WAGBURY_BIN || path.join(root, 'build', 'wagburycrm');

// Runs the program with `--mode localhost` on a free port; resolves once it
// has printed its address and answers.
export async function startApp(env = {}) {
  const dataDir = mkdtempSync(path.join(tmpdir(), 'wagbury-browser-'));
  const child = spawn(binary, ['--mode', 'localhost', '--port', '0'], {
    env: { ...process.env, WAGBURY_DATA_DIR: dataDir, BROWSER: 'true', ADMIN_PASSWORD: 'browser-test-pw', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stderr.on('data', (d) => { output += d; });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address printed:\n${output}`)), 20000);
    child.stdout.on('data', (d) => {
      output += d;
      const m = output.match(/open (http:\/\/127\.0\.0\.1:\d+) in your browser/);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.on('exit', (code) => reject(new Error(`exited with ${code}:\n${output}`)));
  });
  for (let i = 0; i < 100; i++) {
    try { await fetch(`${url}/login`, { redirect: 'manual' }); break; } catch { await new Promise((r) => setTimeout(r, 100)); }
  }
  return {
    url, dataDir, output: () => output,
    async stop() {
      child.kill('SIGINT');
      await new Promise((r) => { if (child.exitCode !== null) r(); else child.on('exit', r); });
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}
