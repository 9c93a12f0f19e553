import path from 'node:path';
import { check, expectEqual, expectNoProblems, problemsOf } from './harness.mjs';

check('the primitives render themed and translated in the mock mode', async ({ browser, base, requested, out }) => {
  const context = await browser.newContext({ locale: 'de-DE', colorScheme: 'dark', viewport: { width: 900, height: 600 } });
  const page = await context.newPage();
  const problems = problemsOf(page);
  await page.goto(`${base}/#mock&instant&platform=linux`);
  // The appearance controls live in the app menu's Appearance entry.
  await page.locator('.title-strip').waitFor();
  await page.keyboard.press('F10');
  await page.locator('#menu-appearance').click();
  await page.getByRole('radiogroup', { name: 'Modus' }).waitFor();
  expectEqual(await page.locator('html').getAttribute('lang'), 'de', 'page language');
  expectEqual(await page.locator('html').getAttribute('data-platform'), 'linux', 'platform attribute');
  expectEqual(await page.locator('html').getAttribute('data-look'), 'harbor', 'look of a first start');
  expectEqual(await page.getByRole('radio', { name: 'Hell' }).count(), 1, 'translated segment');
  if (!requested.some((file) => /^assets\/de-[\w-]+\.js$/.test(file))) throw new Error('the German catalog was not loaded');
  if (requested.some((file) => /^assets\/(fr|es|pt-BR)-/.test(file))) throw new Error('an unused catalog was loaded');

  // Harbor in the dark scheme draws its cards in the theme's own dark card colour.
  const card = page.locator('.settings-card[aria-label="Darstellung"]');
  expectEqual(await card.evaluate((element) => getComputedStyle(element).backgroundColor), 'rgb(24, 36, 34)', 'card colour');

  await page.getByRole('radio', { name: 'Hell' }).click();
  expectEqual(await page.locator('html').getAttribute('data-scheme'), 'light', 'scheme after choosing Light');
  expectEqual(await card.evaluate((element) => getComputedStyle(element).backgroundColor), 'rgb(255, 255, 255)', 'light card');

  await page.getByRole('button', { name: 'Design' }).click();
  const menu = page.getByRole('menu', { name: 'Design' });
  await menu.waitFor();
  expectEqual(await page.evaluate(() => document.activeElement?.getAttribute('aria-checked')), 'true', 'the theme in use takes the focus');
  await page.screenshot({ path: path.join(out, 'primitives-menu.png') });
  await page.getByRole('menuitemradio', { name: 'Mitternacht' }).click();
  await menu.waitFor({ state: 'detached' });
  expectEqual(await page.getByRole('button', { name: 'Design' }).textContent(), 'Mitternacht', 'chosen theme shown');
  expectEqual(
    await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim()),
    '#6E56CF',
    'Midnight accent variable',
  );

  // The choice survives a reload: it lives in the page's local storage.
  await page.reload();
  await page.locator('.title-strip').waitFor();
  await page.keyboard.press('F10');
  await page.locator('#menu-appearance').click();
  await page.getByRole('radiogroup', { name: 'Modus' }).waitFor();
  expectEqual(await page.getByRole('button', { name: 'Design' }).textContent(), 'Mitternacht', 'theme after reload');
  await page.screenshot({ path: path.join(out, 'primitives.png') });
  expectNoProblems(problems);
  await context.close();
});

check('without a transport the page only says where to open it', async ({ browser, base }) => {
  const context = await browser.newContext({ locale: 'en-US' });
  const page = await context.newPage();
  const problems = problemsOf(page);
  await page.goto(`${base}/`);
  const notice = page.getByRole('alert');
  await notice.waitFor();
  expectEqual(
    (await notice.textContent())?.trim(),
    "WrenHollowOpen WrenHollow from the app, or from the dev server's address.",
    'notice text',
  );
  expectNoProblems(problems);
  await context.close();
});

