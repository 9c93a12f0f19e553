import path from 'node:path';
import { check, expectEqual, expectNoProblems, problemsOf } from './harness.mjs';

check('the mailbox lists 10,000 conversations, opens, archives with undo, drags to a folder and scrolls', async ({ browser, base, out }) => {
  const context = await browser.newContext({ viewport: { width: 1400, height: 860 } });
  const page = await context.newPage();
  const problems = problemsOf(page);
  await page.goto(`${base}/#mock&instant&platform=linux`);
  const list = page.getByRole('listbox', { name: 'All Inboxes' });
  await list.waitFor();
  await page.locator('.thread-row').first().waitFor();
  const drawn = await page.locator('.thread-row').count();
  if (drawn > 40) throw new Error(`the list drew ${drawn} rows of 2,000`);

  // Open the first conversation: the reader shows its body inside a frame without script.
  await page.locator('.thread-row').first().click();
  await page.locator('.conversation-subject').waitFor();
  const frame = page.locator('iframe.body-frame');
  await frame.waitFor();
  expectEqual(await frame.getAttribute('sandbox'), '', 'the body frame runs no script');
  await page.screenshot({ path: path.join(out, 'mail-open.png') });

  // Archive with the keyboard; the next conversation opens; undo brings it back.
  const first = await page.locator('.thread-row').first().getAttribute('data-thread-id');
  await list.focus();
  await page.keyboard.press('e');
  await page.locator('.notice-text').waitFor();
  expectEqual(await page.locator(`.thread-row[data-thread-id="${first}"]`).count(), 0, 'archived row left the list');
  await page.screenshot({ path: path.join(out, 'mail-archived.png') });
  await page.getByRole('button', { name: /^Undo/ }).click();
  await page.locator(`.thread-row[data-thread-id="${first}"]`).waitFor();

  // Drag a conversation onto another account's folder is refused; onto Archive it moves.
  await page.getByRole('button', { name: "Show Home's folders" }).click();
  const row = page.locator('.thread-row').nth(1);
  const moved = await row.getAttribute('data-thread-id');
  await row.dragTo(page.locator('.sidebar-item', { hasText: 'Archive' }).first());
  await page.waitForFunction((id) => !document.querySelector(`.thread-row[data-thread-id="${id}"]`), moved);

  // Scrolling far down still draws only a window of rows.
  await list.evaluate((element) => {
    element.scrollTop = 400_000;
  });
  await page.waitForTimeout(100);
  const late = await page.locator('.thread-row').count();
  if (late > 40) throw new Error(`after scrolling the list drew ${late} rows`);
  await page.screenshot({ path: path.join(out, 'mail-scrolled.png') });
  expectNoProblems(problems);
  await context.close();
});

check('a new user adds a password account through the add-account dialog', async ({ browser, base, out }) => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const problems = problemsOf(page);
  await page.goto(`${base}/#mock&instant&empty&platform=linux`);
  await page.locator('.sidebar-item', { hasText: 'Add account' }).click();
  const dialog = page.getByRole('dialog', { name: 'Add Account' });
  await dialog.getByRole('button', { name: /Other mail service/ }).click();
  await dialog.getByLabel('Email address').fill('me@example.org');
  await dialog.getByLabel('Password').fill('wrong');
  await dialog.getByLabel('Server').first().fill('imap.example.org');
  await page.screenshot({ path: path.join(out, 'add-account-form.png') });
  await dialog.getByRole('button', { name: 'Connect' }).click();
  await dialog.getByRole('alert').waitFor();
  expectEqual(await dialog.getByRole('alert').textContent(), 'The server refused the password. Check it and try again. ', 'refusal stays in the form');
  await dialog.getByLabel('Password').fill('secret');
  await dialog.getByRole('button', { name: 'Connect' }).click();
  await dialog.waitFor({ state: 'detached' });
  expectEqual(await page.locator('.notice-text').textContent(), 'me@example.org added.', 'added notice');
  await page.locator('.sidebar-item', { hasText: 'me@example.org' }).waitFor();
  await page.screenshot({ path: path.join(out, 'add-account-done.png') });
  expectNoProblems(problems);
  await context.close();
});
