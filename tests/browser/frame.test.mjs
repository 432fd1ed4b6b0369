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

test('a long figure on the home page stays inside its card', async () => {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  // Takings in the tens of millions: wider than any figure a shop shows.
  await page.goto(app.url);
  await page.goto(`${app.url}/schedule/new`);
  await page.fill('input[name=title]', 'Ten years of grooming');
  await page.fill('input[name=appt_date]', new Date().toISOString().slice(0, 10));
  await page.fill('input[name=appt_time]', '09:00');
  await page.selectOption('select[name=status]', 'Completed');
  await page.fill('input[name=price]', '10607218');
  await Promise.all([page.waitForNavigation(), page.click('form button[type=submit]')]);
  for (const width of [1400, 1100]) {
    await page.setViewportSize({ width, height: 900 });
    await page.goto(app.url);
    const figures = await page.locator('.dash-stat').evaluateAll((cards) =>
      cards.map((card) => {
        const value = card.querySelector('.stat-value');
        const text = document.createRange();
        text.selectNodeContents(value);
        return { text: value.innerText, value: text.getBoundingClientRect().right, card: card.getBoundingClientRect().right };
      }));
    assert.ok(figures.some((f) => f.text === '$10,607,218'), JSON.stringify(figures));
    for (const f of figures) assert.ok(f.value <= f.card, `${f.text} runs past its card at ${width} px`);
  }
  await page.close();
});
