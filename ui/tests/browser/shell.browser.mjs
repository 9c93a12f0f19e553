import path from 'node:path';
import { check, expectEqual, expectNoProblems, problemsOf } from './harness.mjs';

check('the palette runs a command and the About dialog lists the notices', async ({ browser, base, out }) => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const problems = problemsOf(page);
  await page.goto(`${base}/#mock&instant&platform=linux`);
  await page.locator('.title-strip').waitFor();
  expectEqual(await page.locator('.root-shell').getAttribute('data-layout'), 'four', 'layout at 1280 pixels');

  // Ctrl+F focuses the search field instead of opening the browser's find bar.
  await page.keyboard.press('Control+f');
  expectEqual(await page.evaluate(() => document.activeElement?.getAttribute('type')), 'search', 'search focused');
  await page.keyboard.press('Escape');

  await page.keyboard.press('Control+k');
  const palette = page.getByRole('dialog', { name: 'Command palette' });
  await palette.waitFor();
  await page.keyboard.type('about');
  await page.screenshot({ path: path.join(out, 'shell-palette.png') });
  expectEqual((await page.locator('.palette-row.is-active .palette-label').textContent())?.trim(), 'About WrenHollow', 'first row');
  await page.keyboard.press('Enter');
  const about = page.getByRole('dialog', { name: 'About WrenHollow' });
  await about.waitFor();
  expectEqual(await about.locator('.about-notices li').count(), 3, 'notices listed');
  await page.screenshot({ path: path.join(out, 'shell-about.png') });
  await page.keyboard.press('Escape');
  await about.waitFor({ state: 'detached' });

  await page.keyboard.press('F10');
  await page.getByRole('menu', { name: 'WrenHollow menu' }).waitFor();
  await page.screenshot({ path: path.join(out, 'shell-app-menu.png') });
  await page.keyboard.press('Escape');
  expectNoProblems(problems);
  await context.close();
});
