import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { startApp, launchBrowser, root } from './harness.mjs';

let app;
let browser;
before(async () => { app = await startApp(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await app?.stop(); });

test('the start page signs the owner in and shows the page frame', async () => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const response = await page.goto(app.url);
  assert.equal(response.status(), 200);
  assert.equal(new URL(page.url()).pathname, '/');
  await page.locator('aside.sidebar').waitFor();
  assert.equal(await page.locator('.brand-name').innerText(), 'Wagbury CRM');
  assert.match(await page.locator('nav .nav-link.active').innerText(), /Dashboard/);
  assert.match(await page.locator('.user-name').innerText(), /Administrator/);
  assert.match(await page.locator('.app-footer').innerText(), /2\.0\.8/);
  // Style sheet and script came from the program itself.
  const bg = await page.locator('aside.sidebar').evaluate((el) => getComputedStyle(el).display);
  assert.notEqual(bg, 'inline');
  const shots = path.join(root, 'build', 'screenshots');
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'start-page.png') });
  await page.close();
});

test('an unknown address shows the friendly 404 page inside the frame', async () => {
  const page = await browser.newPage();
  const response = await page.goto(`${app.url}/no-such-page`);
  assert.equal(response.status(), 404);
  await page.locator('.error-page').waitFor();
  assert.equal(await page.locator('aside.sidebar').count(), 1);
  await page.close();
});
