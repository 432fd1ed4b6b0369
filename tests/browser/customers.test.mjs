import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startApp, launchBrowser, root } from './harness.mjs';

let app;
let browser;
let scratch;
before(async () => {
  app = await startApp();
  browser = await launchBrowser();
  scratch = mkdtempSync(path.join(tmpdir(), 'wagbury-photo-'));
});
after(async () => {
  await browser?.close();
  await app?.stop();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

// A small PNG drawn by the browser itself: an orange square with a dark dot.
async function makePng(page, file) {
  const dataUrl = await page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 48;
    c.height = 48;
    const g = c.getContext('2d');
    g.fillStyle = '#e67e22';
    g.fillRect(0, 0, 48, 48);
    g.fillStyle = '#2c3e50';
    g.beginPath();
    g.arc(24, 24, 12, 0, Math.PI * 2);
    g.fill();
    return c.toDataURL('image/png');
  });
  writeFileSync(file, Buffer.from(dataUrl.split(',')[1], 'base64'));
}

// Opening the program signs the owner in (sign-in is off on a new
// installation) and lands on the dashboard; then go where the test starts.
async function openPage(address) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(app.url);
  await page.goto(`${app.url}${address}`);
  return page;
}

async function dogNamesOnDetail(page) {
  return page.locator('.dog-list .dog-item-name').allInnerTexts();
}

test('a customer with two dogs and a photo; reordering the dogs shows on the detail page', async () => {
  const page = await openPage('/customers/new');
  page.on('dialog', (d) => d.accept());
  const photo = path.join(scratch, 'Rex.PNG');
  await makePng(page, photo);

  await page.fill('#f-name', 'Ann Owner');
  await page.fill('#f-email', 'ann.owner@example.com');
  await page.fill('#f-phone', '555-0100');
  await page.fill('#dog_name_0', 'Rex');
  await page.fill('#dog_type_0', 'Beagle');
  await page.selectOption('#dog_behavior_id_0', { label: 'Good — Well-behaved, friendly, no concerns' });
  await page.setInputFiles('#dog_photo_0', photo);
  // The chosen photo is previewed before it is sent.
  await page.locator('[data-dog-row]').first().locator('[data-photo-preview]:not([hidden])').waitFor();

  await page.click('[data-add-dog]');
  await page.locator('#dog_name_1').waitFor();
  assert.equal(await page.locator('input[name=dog_count]').inputValue(), '2');
  assert.equal(await page.locator('[data-dog-row]').nth(1).locator('[data-dog-number]').innerText(), '2');
  await page.fill('#dog_name_1', 'Bella');
  await page.fill('#dog_type_1', 'Poodle');

  await Promise.all([page.waitForURL(/\/customers\/\d+$/), page.click('[data-save-button]')]);
  assert.match(await page.locator('.flash-success').innerText(), /Customer 'Ann Owner' added successfully\./);
  assert.deepEqual(await dogNamesOnDetail(page), ['Rex', 'Bella']);
  const rexPhoto = page.locator('.dog-list .dog-item').first().locator('img.photo');
  await rexPhoto.waitFor();
  assert.match(await rexPhoto.getAttribute('src'), /^\/uploads\/dogs\/dog_\d+\.png$/);
  assert.ok(await rexPhoto.evaluate((img) => img.complete && img.naturalWidth === 48), 'the stored photo loads');

  // Edit: move Bella up; the rows are renumbered and the order is saved.
  await page.click('a.btn-primary:has-text("Edit")');
  await page.locator('#dog_name_1').waitFor();
  assert.equal(await page.inputValue('#dog_name_1'), 'Bella');
  await page.locator('[data-dog-row]').nth(1).locator('[data-move-dog="up"]').click();
  assert.equal(await page.inputValue('#dog_name_0'), 'Bella');
  assert.equal(await page.inputValue('#dog_name_1'), 'Rex');
  assert.equal(await page.locator('[data-dog-row]').first().locator('[data-dog-number]').innerText(), '1');
  assert.ok(await page.locator('[data-dog-row]').first().locator('[data-move-dog="up"]').isDisabled());
  assert.equal(await page.locator('input[name=dog_count]').inputValue(), '2');

  await Promise.all([page.waitForURL(/\/customers\/\d+$/), page.click('[data-save-button]')]);
  assert.match(await page.locator('.flash-success').innerText(), /Customer 'Ann Owner' updated\./);
  assert.deepEqual(await dogNamesOnDetail(page), ['Bella', 'Rex']);
  // Rex kept his photo through the move.
  const moved = page.locator('.dog-list .dog-item').nth(1).locator('img.photo');
  assert.match(await moved.getAttribute('src'), /^\/uploads\/dogs\/dog_\d+\.png$/);

  const shots = path.join(root, 'build', 'screenshots');
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'customer-detail.png'), fullPage: true });

  // The dashboard lists the new customer with the dogs in their new order.
  await page.goto(app.url);
  const newest = page.locator('.dash-list-item', { hasText: 'Ann Owner' });
  await newest.waitFor();
  assert.match(await newest.locator('.dash-list-sub').innerText(), /Bella/);
  await page.screenshot({ path: path.join(shots, 'dashboard-with-customer.png'), fullPage: true });
  await page.close();
});

test('removing a dog row renumbers the rest without gaps', async () => {
  const page = await openPage('/customers/new');
  const remove = page.locator('[data-dog-row]').first().locator('[data-remove-dog]');
  assert.ok(await remove.isDisabled(), 'the only row cannot be removed');

  await page.click('[data-add-dog]');
  await page.click('[data-add-dog]');
  await page.fill('#dog_name_0', 'One');
  await page.fill('#dog_name_1', 'Two');
  await page.fill('#dog_name_2', 'Three');
  await page.locator('[data-dog-row]').nth(1).locator('[data-remove-dog]').click();

  assert.equal(await page.locator('input[name=dog_count]').inputValue(), '2');
  const names = await page.locator('[data-dog-row] input[data-dog-name]').evaluateAll(
    (inputs) => inputs.map((i) => `${i.name}=${i.value}`));
  assert.deepEqual(names, ['dog_name_0=One', 'dog_name_1=Three']);
  assert.equal(await page.locator('label[for=dog_name_1]').count(), 1);
  assert.equal(await page.locator('[data-dog-row]').nth(1).locator('[data-dog-heading]').innerText(), 'Three');
  await page.close();
});
