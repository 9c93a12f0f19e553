import path from 'node:path';
import { check, expectEqual, expectNoProblems, problemsOf } from './harness.mjs';

check('Settings walks every page, edits a rule and an account, and adds an account', async ({ browser, base, out }) => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  const problems = problemsOf(page);
  await page.goto(`${base}/#mock&instant&platform=linux`);
  await page.locator('.thread-row').first().waitFor();

  await page.keyboard.press('Control+,');
  const settings = page.getByRole('dialog', { name: 'Settings' });
  await settings.waitFor();
  const nav = settings.getByRole('navigation', { name: 'Settings sections' });
  const sections = ['General', 'Appearance', 'Accounts', 'Rules', 'Composing', 'Intelligence', 'Notifications', 'Privacy', 'Keyboard'];
  for (const section of sections) {
    await nav.getByRole('button', { name: section }).click();
    expectEqual(await settings.locator('.settings-page-title').textContent(), section, 'page title');
    if (section === 'General') await settings.getByLabel('Load remote images').waitFor();
    if (section === 'Rules') await settings.getByText('Newsletters').first().waitFor();
    if (section === 'Privacy') await settings.getByText('Trackers removed').waitFor();
    await page.screenshot({ path: path.join(out, `settings-${section.toLowerCase()}.png`) });
  }

  // General: a choice is stored at once and survives closing and opening again.
  await nav.getByRole('button', { name: 'General' }).click();
  await settings.getByLabel('Show in Waiting On after').selectOption('7');
  await page.keyboard.press('Escape');
  await settings.waitFor({ state: 'detached' });
  await page.keyboard.press('Control+,');
  expectEqual(await settings.getByLabel('Show in Waiting On after').inputValue(), '7', 'Waiting On kept');

  // Appearance: a look card changes the whole window at once.
  await nav.getByRole('button', { name: 'Appearance' }).click();
  await settings.getByRole('radio', { name: 'Contour' }).click();
  await settings.getByRole('button', { name: 'Theme' }).click();
  await page.locator('.theme-popover').waitFor();
  expectEqual(await page.locator('.theme-section').first().textContent(), 'Made for Contour', 'own theme first');
  await page.screenshot({ path: path.join(out, 'settings-theme-menu.png') });
  await page.keyboard.press('Escape');
  await page.locator('.theme-popover').waitFor({ state: 'detached' });
  await settings.waitFor();

  // Rules: a new rule with its preview, turned on.
  await nav.getByRole('button', { name: 'Rules' }).click();
  await settings.getByRole('button', { name: 'New Rule' }).click();
  await settings.getByLabel('value').fill('receipts@');
  await settings.getByText('1 message in Inbox matches.').waitFor();
  await page.screenshot({ path: path.join(out, 'settings-rule-editor.png') });
  await settings.getByRole('button', { name: 'Turn On Rule' }).click();
  await page.locator('.notice-text', { hasText: 'Rule turned on · 1 message in Inbox' }).waitFor();
  await settings.getByText('From contains receipts@').first().waitFor();

  // Accounts: rename in place, then the server editor.
  await nav.getByRole('button', { name: 'Accounts' }).click();
  const name = settings.getByLabel('Name for me@example.org');
  await name.fill('Family');
  await name.press('Enter');
  await page.locator('.sidebar').getByText('Family').first().waitFor();
  await settings.locator('[data-account="home"]').getByRole('button', { name: 'Sign In…' }).click();
  const editor = page.getByRole('dialog', { name: 'Sign in to me@example.org' });
  await editor.waitFor();
  await page.screenshot({ path: path.join(out, 'settings-sign-in.png') });
  await page.keyboard.press('Escape');
  await editor.waitFor({ state: 'detached' });
  await settings.waitFor();

  await page.keyboard.press('Escape');
  await settings.waitFor({ state: 'detached' });

  // The keyboard-shortcuts dialog lists the same rows as the Keyboard page.
  await page.keyboard.press('F1');
  const shortcuts = page.getByRole('dialog', { name: 'Keyboard Shortcuts' });
  await shortcuts.waitFor();
  expectEqual(await shortcuts.locator('.shortcut-row').count(), 36, 'shortcut rows');
  await page.screenshot({ path: path.join(out, 'shortcuts.png') });
  await page.keyboard.press('Escape');
  await shortcuts.waitFor({ state: 'detached' });
  expectNoProblems(problems);
  await context.close();
});

check('a new user picks a look, then adds a password account', async ({ browser, base, out }) => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  const problems = problemsOf(page);
  await page.goto(`${base}/#mock&instant&empty&firstrun&platform=linux`);
  const chooser = page.getByRole('dialog', { name: 'Pick a Look' });
  await chooser.waitFor();
  expectEqual(await page.evaluate(() => document.activeElement?.getAttribute('data-look')), 'harbor', 'current look focused');
  await page.screenshot({ path: path.join(out, 'first-run.png') });
  // A press on the chooser's text takes the focus out of it; the window behind still hears nothing.
  await chooser.locator('.first-run-title').click();
  await page.keyboard.press('Control+,');
  expectEqual(await page.getByRole('dialog', { name: 'Settings' }).count(), 0, 'settings behind the chooser');
  await chooser.getByRole('radio', { name: 'Classic' }).click();
  await chooser.getByRole('button', { name: 'Continue' }).click();
  await chooser.waitFor({ state: 'detached' });

  await page.keyboard.press('Control+,');
  const settings = page.getByRole('dialog', { name: 'Settings' });
  await settings.getByRole('button', { name: 'Accounts' }).click();
  await settings.getByText('No accounts yet. Add one to start.').waitFor();
  await settings.getByRole('button', { name: 'Add Account…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Add Account' });
  await dialog.getByRole('list', { name: 'Mail services' }).waitFor();
  await page.screenshot({ path: path.join(out, 'add-account-services.png') });
  await dialog.getByRole('button', { name: /Fastmail/ }).click();
  await dialog.getByLabel('Email address').fill('new@fastmail.com');
  await dialog.locator('input[type="password"]').fill('wrong');
  await dialog.getByRole('button', { name: 'Connect' }).click();
  await dialog.getByText('The server refused the password. Check it and try again.').waitFor();
  await page.screenshot({ path: path.join(out, 'add-account-refused.png') });
  await dialog.locator('input[type="password"]').fill('app-password');
  await dialog.getByRole('button', { name: 'Connect' }).click();
  await page.locator('.notice-text', { hasText: 'new@fastmail.com added.' }).waitFor();
  await dialog.waitFor({ state: 'detached' });
  // Once an account exists the chooser never returns.
  await page.reload();
  await page.locator('.root-shell').waitFor();
  expectEqual(await page.getByRole('dialog', { name: 'Pick a Look' }).count(), 0, 'no chooser after a look was chosen');
  expectNoProblems(problems);
  await context.close();
});
