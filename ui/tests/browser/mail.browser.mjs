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
  expectEqual(await frame.getAttribute('sandbox'), 'allow-popups', 'the body frame runs no script');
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

check('categories, the sorting banner, the category menu, unsubscribing, a swipe and a drop on a folder', async ({ browser, base, out }) => {
  const context = await browser.newContext({ viewport: { width: 1400, height: 860 } });
  const page = await context.newPage();
  const problems = problemsOf(page);
  await page.goto(`${base}/#mock&instant&platform=linux`);
  const list = page.getByRole('listbox', { name: 'All Inboxes' });
  await list.waitFor();
  await page.locator('.thread-row').first().waitFor();

  // Five categories: All, the first three and More; Receipts from More names the tab and
  // shows the banner that offers to file older mail.
  const tabs = page.getByRole('tablist', { name: 'Categories' });
  await tabs.getByRole('tab', { name: /^More/ }).waitFor();
  expectEqual((await tabs.locator('.category-tab > bdi:first-child').allTextContents()).join('|'), 'All|Primary|Notifications|Updates|More', 'category tabs');
  await tabs.getByRole('tab', { name: /^More/ }).click();
  await page.getByRole('menuitem', { name: /Receipts/ }).click();
  await page.getByRole('listbox', { name: 'Receipts' }).waitFor();
  await tabs.getByRole('tab', { name: /^Receipts/ }).waitFor();
  await page.getByText('File older mail into Receipts?').waitFor();
  await page.screenshot({ path: path.join(out, 'mail-category-banner.png') });
  await page.getByRole('button', { name: 'New Mail Only' }).click();
  await page.getByText('File older mail into Receipts?').waitFor({ state: 'detached' });
  await tabs.getByRole('tab', { name: /^All/ }).click();
  await list.waitFor();

  // The category menu from the context menu files a conversation into Receipts.
  const target = page.locator('.thread-row').nth(1);
  const id = await target.getAttribute('data-thread-id');
  await target.click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Category' }).click();
  await page.getByRole('menu', { name: 'Category' }).waitFor();
  await page.screenshot({ path: path.join(out, 'mail-category-menu.png') });
  await page.getByRole('menuitem', { name: 'Receipts' }).click();
  await page.locator('.sidebar-item', { hasText: 'Receipts' }).click();
  await page.locator(`.thread-row[data-thread-id="${id}"]`).waitFor();
  await page.locator('.sidebar-item', { hasText: 'All Inboxes' }).click();
  await list.waitFor();

  // Unsubscribing from a list sender: the question explains the method, archiving drops
  // every row of that sender and the notice offers undo.
  const farah = page.locator('.thread-row', { hasText: 'Farah Haddad' }).first();
  await farah.click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Unsubscribe…' }).click();
  const question = page.getByRole('alertdialog', { name: /^Unsubscribe from \u2068?Farah Haddad\u2069?\?$/ });
  await question
    .getByText(/^The list is told to stop sending to me@example\.org\. The request goes to \u2068?lists\.example\.org\u2069?\. Mail already sent stays\.$/)
    .waitFor();
  await page.screenshot({ path: path.join(out, 'mail-unsubscribe.png') });
  await question.getByRole('button', { name: 'Unsubscribe and Archive Their Mail' }).click();
  expectEqual(await page.locator('.notice-text').textContent(), 'Unsubscribed from \u2068Farah Haddad\u2069', 'unsubscribe notice');
  await page.waitForFunction(() => ![...document.querySelectorAll('.thread-row')].some((row) => row.textContent.includes('Farah Haddad')));
  await page.getByRole('button', { name: /^Undo/ }).click();
  await page.locator('.thread-row', { hasText: 'Farah Haddad' }).first().waitFor();

  // A two-finger swipe to the left, short: the row stays open on Delete and Archive; a
  // long one archives it.
  const swiped = page.locator('.thread-row').nth(2);
  const swipedId = await swiped.getAttribute('data-thread-id');
  const box = await swiped.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let i = 0; i < 5; i++) await page.mouse.wheel(20, 0);
  await page.waitForTimeout(250);
  expectEqual((await page.locator('.swipe-strip .swipe-button').allTextContents()).join('|'), 'Archive|Delete', 'buttons of a short swipe');
  await page.screenshot({ path: path.join(out, 'mail-swipe-open.png') });
  await swiped.click();
  await page.locator('.swipe-strip').waitFor({ state: 'detached' });
  for (let i = 0; i < 12; i++) await page.mouse.wheel(40, 0);
  await page.waitForFunction((id) => !document.querySelector(`.thread-row[data-thread-id="${id}"]`), swipedId);

  // Dropping a Home conversation on Home's Projects folder moves it; a Work one is refused.
  await page.getByRole('button', { name: "Show Home's folders" }).click();
  const folders = page.getByRole('list', { name: "Home's folders" });
  const projects = folders.locator('.sidebar-item', { hasText: 'Projects' });
  const work = page.locator('.thread-row').first();
  await work.dragTo(projects);
  expectEqual(await page.locator('.notice-text').textContent(), 'Mail can only go to a folder in its own account', 'refused drop');
  const home = page.locator('.thread-row').nth(1);
  const homeId = await home.getAttribute('data-thread-id');
  await home.dragTo(projects);
  await page.waitForFunction((id) => !document.querySelector(`.thread-row[data-thread-id="${id}"]`), homeId);
  await projects.click();
  await page.locator(`.thread-row[data-thread-id="${homeId}"]`).waitFor();
  await page.screenshot({ path: path.join(out, 'mail-dropped-in-folder.png') });

  // A new category made in the editor joins the sidebar.
  await page.locator('.sidebar-item', { hasText: 'New category' }).click();
  const editor = page.getByRole('dialog', { name: 'New Category' });
  await editor.getByLabel('Name, e.g. Invoices to pay').fill('Trips');
  await editor.getByLabel('Also file mail here when').selectOption('subject');
  await editor.getByLabel('words in the subject').fill('trip');
  await page.screenshot({ path: path.join(out, 'mail-category-editor.png') });
  await editor.getByRole('button', { name: 'Create' }).click();
  await editor.waitFor({ state: 'detached' });
  await page.locator('.sidebar-item', { hasText: 'Trips' }).waitFor();
  expectNoProblems(problems);
  await context.close();
});
