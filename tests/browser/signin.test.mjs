import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { startApp, launchBrowser, root } from './harness.mjs';

let app;
let browser;
before(async () => { app = await startApp(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await app?.stop(); });

test('with sign-in switched on, the owner signs in through the form and signs out', async () => {
  execFileSync('sqlite3', [path.join(app.dataDir, 'crm.db'),
    "INSERT INTO settings (key, value) VALUES ('disable_login', '0') ON CONFLICT(key) DO UPDATE SET value = '0'"]);
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(`${app.url}/`);
  assert.equal(new URL(page.url()).pathname, '/login');
  assert.equal(new URL(page.url()).searchParams.get('next'), '/');

  await page.fill('#username', 'admin');
  await page.fill('#password', 'not-the-password');
  await page.click('button[type=submit]');
  await page.locator('.alert-error').waitFor();
  assert.match(await page.locator('.alert-error').innerText(), /Invalid username or password\./);
  assert.equal(await page.inputValue('#username'), 'admin');
  const shots = path.join(root, 'build', 'screenshots');
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'sign-in-error.png') });

  await page.fill('#password', 'browser-test-pw');
  await page.click('button[type=submit]');
  await page.waitForURL(`${app.url}/`);
  await page.locator('aside.sidebar').waitFor();

  await page.locator('.user-summary').click();
  await page.locator('.user-dropdown a[href="/logout"]').click();
  await page.waitForURL(/\/login$/);
  assert.match(await page.locator('.flash-success').innerText(), /You have been logged out\./);
  await page.goto(`${app.url}/`);
  assert.equal(new URL(page.url()).pathname, '/login');
  await page.close();
});
