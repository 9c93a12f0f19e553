import path from 'node:path';
import { check, expectEqual, expectNoProblems, problemsOf } from './harness.mjs';

check('a message is written with an attachment, sent, taken back with undo and reopened from the Outbox', async ({ browser, base, out }) => {
  const context = await browser.newContext({ viewport: { width: 1400, height: 860 } });
  const page = await context.newPage();
  const problems = problemsOf(page);
  await page.goto(`${base}/#mock&instant&platform=linux`);
  await page.locator('.thread-row').first().waitFor();

  // A new message: the cursor starts in To; a comma turns the address into a chip.
  await page.locator('.thread-list, [role="listbox"]').first().focus();
  await page.keyboard.press('c');
  const composer = page.locator('.composer');
  await composer.waitFor();
  await composer.getByRole('textbox', { name: 'To', exact: true }).pressSequentially('ana@example.org,');
  await composer.locator('.recipient-chip', { hasText: 'ana@example.org' }).waitFor();
  await composer.getByLabel('Subject').fill('Plans for Friday');
  const body = composer.getByRole('textbox', { name: 'Message' });
  // The text goes above the signature block, at the top of the editor.
  await body.click({ position: { x: 12, y: 10 } });
  await page.keyboard.type('See the notes below.');

  // Pasted HTML reaches the editor cleaned: no script, handler or remote picture survives.
  await body.evaluate((element) => {
    const data = new DataTransfer();
    data.setData('text/html', '<p onclick="alert(1)">Pasted<img src="http://example.org/x.png"><script>window.bad = 1</script></p>');
    element.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  });
  const pasted = await body.innerHTML();
  if (/onclick|<img|<script/i.test(pasted)) throw new Error(`pasted HTML kept something unsafe: ${pasted}`);

  await composer.locator('input[type="file"]').setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('agenda: lunch') });
  await composer.locator('.attachment-chip', { hasText: 'notes.txt' }).waitFor();
  await page.screenshot({ path: path.join(out, 'compose-written.png') });

  // Send: the tab closes and the notice offers undo; undo brings the draft back whole.
  await composer.getByRole('button', { name: 'Send', exact: true }).click();
  await page.locator('.notice-text', { hasText: 'Sending…' }).waitFor();
  await composer.waitFor({ state: 'detached' });
  await page.getByRole('button', { name: /^Undo/ }).click();
  await composer.waitFor();
  expectEqual(await composer.getByLabel('Subject').inputValue(), 'Plans for Friday', 'subject after undo');
  await composer.locator('.attachment-chip', { hasText: 'notes.txt' }).waitFor();
  if (!(await body.textContent()).includes('See the notes below.')) throw new Error('the text was lost by undo');

  // Send again and reopen it from the Outbox before it leaves.
  await composer.getByRole('button', { name: 'Send', exact: true }).click();
  await composer.waitFor({ state: 'detached' });
  await page.keyboard.press('Control+Shift+O');
  const outbox = page.getByRole('dialog', { name: 'Outbox' });
  await outbox.locator('.outbox-row', { hasText: 'Plans for Friday' }).waitFor();
  await page.screenshot({ path: path.join(out, 'compose-outbox.png') });
  await outbox.getByRole('button', { name: 'Edit' }).click();
  await outbox.waitFor({ state: 'detached' });
  await composer.waitFor();
  expectEqual(await composer.getByLabel('Subject').inputValue(), 'Plans for Friday', 'subject reopened from the Outbox');
  await composer.locator('.recipient-chip', { hasText: 'ana@example.org' }).waitFor();
  await page.screenshot({ path: path.join(out, 'compose-reopened.png') });
  expectNoProblems(problems);
  await context.close();
});

check('a reply takes a template, stops at the check sheet for a new address and sends after Don\'t Warn', async ({ browser, base, out }) => {
  const context = await browser.newContext({ viewport: { width: 1400, height: 860 } });
  const page = await context.newPage();
  const problems = problemsOf(page);
  await page.goto(`${base}/#mock&instant&platform=linux`);
  await page.locator('.thread-row').first().click();
  await page.locator('.conversation-subject').waitFor();
  await page.keyboard.press('r');
  const composer = page.locator('.composer');
  await composer.waitFor();
  expectEqual(await composer.locator('.composer-title').textContent(), 'Re: Quarterly report', 'reply heading');

  await composer.getByRole('textbox', { name: 'Message' }).click({ position: { x: 12, y: 10 } });
  await composer.getByRole('button', { name: 'Templates' }).click();
  await page.getByRole('menuitem', { name: 'Gentle reminder' }).click();
  await composer.getByRole('textbox', { name: 'Message' }).getByText('Just checking in on my message below.').waitFor();

  await composer.getByRole('textbox', { name: 'To', exact: true }).fill('Dee <dee@new.example>');
  await composer.getByRole('textbox', { name: 'To', exact: true }).press('Enter');
  await composer.getByRole('button', { name: 'Send', exact: true }).click();
  const sheet = page.getByRole('alertdialog', { name: 'Before you send' });
  await sheet.waitFor();
  await page.screenshot({ path: path.join(out, 'compose-checks.png') });
  await sheet.getByRole('button', { name: "Don't Warn for Dee" }).click();
  await composer.waitFor({ state: 'detached' });
  await page.locator('.notice-text', { hasText: 'Sending…' }).waitFor();

  expectNoProblems(problems);
  await context.close();
});
