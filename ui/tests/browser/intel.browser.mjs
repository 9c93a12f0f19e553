import path from 'node:path';
import { check, expectEqual, expectNoProblems, problemsOf } from './harness.mjs';

check('AI settings with a cloud key and its consent, Today with its brief, and Ask with its sources', async ({ browser, base, out }) => {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  const problems = problemsOf(page);
  await page.goto(`${base}/#mock&instant&platform=linux`);
  await page.locator('.thread-row').first().waitFor();

  // Settings › Intelligence: the model server on this computer, then a cloud key.
  await page.keyboard.press('Control+,');
  const settings = page.getByRole('dialog', { name: 'Settings' });
  await settings.waitFor();
  await settings.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Intelligence' }).click();
  await settings.getByText('Writing and summaries').waitFor();
  await settings.getByRole('button', { name: 'Test Connection' }).click();
  await settings.getByText(/^Connected to llama3\.2 · 1\.2/).waitFor();
  await page.screenshot({ path: path.join(out, 'intel-settings-local.png') });

  await settings.getByRole('button', { name: 'Add Key…' }).click();
  const sheet = page.getByRole('dialog', { name: 'Connect a cloud model?' });
  await sheet.waitFor();
  const key = sheet.getByLabel('Paste your Anthropic API key');
  await key.fill('   ');
  expectEqual(await sheet.getByRole('button', { name: 'Connect', exact: true }).isDisabled(), true, 'Connect with a blank key');
  await key.fill('wrong');
  await sheet.getByRole('button', { name: 'Connect', exact: true }).click();
  await sheet.getByRole('alert').waitFor();
  await key.fill('sk-test');
  await page.screenshot({ path: path.join(out, 'intel-key-sheet.png') });
  await sheet.getByRole('button', { name: 'Connect', exact: true }).click();
  await sheet.waitFor({ state: 'detached' });
  await settings.getByText('Claude (Anthropic)').waitFor();

  // Asking: allow Ask to go to the cloud. On its own: the consent sheet comes first.
  await settings.getByRole('switch', { name: 'Ask your mailbox' }).click();
  await settings.locator('[role="switch"][aria-label="Ask your mailbox"][aria-checked="true"]').waitFor();
  await settings.getByRole('switch', { name: 'Summaries and suggested replies' }).click();
  const consent = page.getByRole('dialog', { name: 'Send new mail to Claude without asking?' });
  await consent.waitFor();
  await page.screenshot({ path: path.join(out, 'intel-on-its-own-consent.png') });
  await consent.getByRole('button', { name: 'Turn On' }).click();
  await consent.waitFor({ state: 'detached' });
  await settings.getByLabel('Daily limit').waitFor();

  // Outside assistants: the consent dialog, then the snippet to paste.
  await settings.getByRole('switch', { name: 'Let assistants read mail and save drafts' }).click();
  const assistants = page.locator('.assistants-consent');
  await assistants.waitFor();
  await page.screenshot({ path: path.join(out, 'intel-assistants-consent.png') });
  await assistants.getByRole('button', { name: 'Turn On' }).click();
  await settings.locator('.assistants-snippet').waitFor();
  await page.screenshot({ path: path.join(out, 'intel-settings-cloud.png'), fullPage: true });

  // Notifications: the morning-brief time.
  await settings.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Notifications' }).click();
  const time = settings.getByLabel('Morning brief time');
  await time.fill('7:05');
  await time.press('Tab');
  expectEqual(await time.inputValue(), '07:05', 'brief time');
  await settings.getByRole('button', { name: 'Close settings' }).click();
  await settings.waitFor({ state: 'detached' });

  // Today: the brief is written on first view, with sections and the trip.
  await page.locator('.sidebar').getByText('Today', { exact: true }).click();
  const today = page.getByRole('main', { name: 'Today' });
  await today.waitFor();
  await today.locator('.brief-lines').waitFor();
  await today.getByRole('region', { name: 'Trip · Lisbon' }).waitFor();
  await today.getByRole('button', { name: 'Show all 4 in Waiting On' }).waitFor();
  await page.screenshot({ path: path.join(out, 'intel-today.png') });
  await today.getByRole('button', { name: 'Open source 2' }).click();
  await today.waitFor({ state: 'detached' });
  await page.locator('.summarize-button, .summary-card').first().waitFor();

  // Summary card: written on request, with its suggested replies.
  await page.getByRole('button', { name: 'Summarize this conversation' }).click();
  await page.getByRole('region', { name: 'Summary' }).getByText('Ana asks to move the review').waitFor();
  await page.getByRole('region', { name: 'Suggested replies' }).waitFor();
  await page.screenshot({ path: path.join(out, 'intel-summary.png') });

  // Ask from the palette: a question lists Ask first; the answer cites its source.
  await page.keyboard.press('Control+k');
  await page.keyboard.type('when is the Q3 deck due?');
  await page.keyboard.press('Enter');
  const ask = page.getByRole('dialog', { name: 'Ask your mailbox' });
  await ask.waitFor();
  await ask.getByRole('region', { name: 'Answer' }).waitFor();
  expectEqual(await ask.locator('.ask-source').count(), 1, 'cited sources');
  expectEqual(await ask.locator('.writer-badge').textContent(), 'Claude', 'who answers');
  await page.screenshot({ path: path.join(out, 'intel-ask.png') });
  await ask.locator('.ask-source').first().click();
  await ask.waitFor({ state: 'detached' });

  expectNoProblems(problems);
  await context.close();
});
