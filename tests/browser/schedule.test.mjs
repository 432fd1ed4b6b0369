import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { startApp, launchBrowser, root } from './harness.mjs';

let app;
let browser;
before(async () => {
  app = await startApp();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

// Opening the program signs the owner in (sign-in is off on a new
// installation); then go where the test starts.
async function openPage(address) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(app.url);
  await page.goto(`${app.url}${address}`);
  return page;
}

function localToday() {
  const d = new Date();
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

test('booking for a second dog, seeing it on the calendar and dashboard, completing it', async () => {
  const page = await openPage('/customers/new');
  page.on('dialog', (d) => d.accept());
  await page.fill('#f-name', 'Cleo Owner');
  await page.fill('#f-email', 'cleo@example.com');
  await page.fill('#f-phone', '555-0142');
  await page.fill('#f-address_city', 'Bristol');
  await page.fill('#dog_name_0', 'Rex');
  await page.click('[data-add-dog]');
  await page.fill('#dog_name_1', 'Bella');
  await Promise.all([page.waitForURL(/\/customers\/\d+$/), page.click('[data-save-button]')]);
  const customerUrl = page.url();

  // The dog choices follow the customer; the contact details show.
  await page.goto(`${app.url}/schedule/new`);
  assert.ok(await page.locator('#f-dog').isDisabled(), 'no customer, no dogs to choose');
  // The customer field searches as one types; the match is picked from its list.
  await page.fill('#f-customer', 'cleo');
  await page.locator('#f-customer-list [role=option]', { hasText: 'Cleo Owner' }).click();
  assert.equal(await page.inputValue('#f-customer'), 'Cleo Owner');
  assert.deepEqual(await page.locator('#f-dog option').allInnerTexts(), ['No particular dog', 'Rex', 'Bella']);
  assert.equal(await page.locator('[data-contact="phone"]').innerText(), '555-0142');
  assert.equal(await page.locator('[data-contact="email"]').innerText(), 'cleo@example.com');
  assert.equal(await page.locator('[data-contact="address"]').innerText(), 'Bristol');
  await page.selectOption('#f-dog', { label: 'Bella' });
  await page.fill('#f-title', 'Bella full groom');
  await page.fill('#f-date', localToday());
  await page.fill('#f-time', '10:30');
  await page.check('input[name=type][value=Bath]');
  await page.check('input[name=type][value=Clip]');
  await page.selectOption('#f-duration', '90');
  await page.fill('#f-price', '45');
  await Promise.all([page.waitForURL(/\/schedule$/), page.click('button[type=submit]:has-text("Book appointment")')]);
  assert.match(await page.locator('.flash-success').innerText(), /Appointment 'Bella full groom' scheduled\./);
  assert.match(await page.locator('.schedule-table').innerText(), /Bella full groom/);

  // The calendar shows it on today's cell, which is marked.
  await page.click('.tabs a:has-text("Calendar")');
  const chip = page.locator('.calendar-day.today .appt', { hasText: 'Bella full groom' });
  await chip.waitFor();
  assert.match(await chip.innerText(), /10:30 AM/);
  assert.equal(await chip.getAttribute('data-status'), 'Scheduled');
  // Pointing at the chip gives its whole text as a tooltip.
  await chip.hover();
  assert.match(await chip.getAttribute('title'), /^10:30 AM Bella full groom( · .+)? \(Scheduled\)$/);
  const shots = path.join(root, 'build', 'screenshots');
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'schedule-calendar.png'), fullPage: true });

  // One click moves a month on and back.
  const title = await page.locator('.calendar-title').innerText();
  await page.click('[data-month-link="next"]');
  assert.notEqual(await page.locator('.calendar-title').innerText(), title);
  await page.click('[data-month-link="prev"]');
  assert.equal(await page.locator('.calendar-title').innerText(), title);

  // The dashboard lists it.
  await page.goto(app.url);
  await page.locator('.dash-list-title', { hasText: 'Bella full groom' }).waitFor();

  // Open it from the calendar, edit to Completed; the detail keeps Bella.
  await page.goto(`${app.url}/schedule?view=calendar`);
  await Promise.all([page.waitForURL(/\/schedule\/\d+$/), chip.click()]);
  assert.match(await page.locator('.card', { hasText: 'Customer' }).innerText(), /Bella/);
  await Promise.all([page.waitForURL(/\/edit$/), page.click('a.btn-primary:has-text("Edit")')]);
  assert.equal(await page.locator('#f-dog').inputValue(), await page.locator('#f-dog option:has-text("Bella")').getAttribute('value'));
  await page.selectOption('#f-status', 'Completed');
  await Promise.all([page.waitForURL(/\/schedule$/), page.click('button[type=submit]:has-text("Save changes")')]);
  assert.match(await page.locator('.flash-success').innerText(), /Appointment 'Bella full groom' updated\./);

  await page.goto(customerUrl);
  assert.equal(await page.locator('[data-ltv]').innerText(), '$45.00');
  await page.close();
});
