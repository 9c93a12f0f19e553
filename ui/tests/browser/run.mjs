// Browser tests: serves the built interface on loopback and drives Debian's Chromium
// through playwright-core against the page's development imitation of the backend.
//   node tests/browser/run.mjs [--dist <folder>] [--out <folder for screenshots>]
import { createServer } from 'node:http';
import { mkdir, readFile, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const argValue = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at >= 0 && process.argv[at + 1] ? process.argv[at + 1] : fallback;
};
const dist = path.resolve(argValue('--dist', path.join(here, '../../dist')));
const out = path.resolve(argValue('--out', path.join(tmpdir(), 'wrenhollow-ui-browser')));
const browserPath = process.env.WH_CHROMIUM ?? '/usr/bin/chromium';

// The program serves the page with a strict policy; serving it the same way here makes
// sure the build never comes to depend on inline scripts or styles.
const POLICY = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'";
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

function serve(root) {
  const requested = [];
  const server = createServer(async (request, response) => {
    const url = new URL(request.url ?? '/', 'http://127.0.0.1');
    const relative = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname).replace(/^\/+/, '');
    const file = path.resolve(root, relative);
    requested.push(relative);
    if (relative === 'favicon.ico') {
      // Chromium asks for it on its own; the page has none.
      response.writeHead(204);
      response.end();
      return;
    }
    try {
      if (!file.startsWith(root + path.sep) || !(await stat(file)).isFile()) throw new Error('not found');
      const body = await readFile(file);
      response.writeHead(200, {
        'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream',
        'content-security-policy': POLICY,
      });
      response.end(body);
    } catch {
      response.writeHead(404);
      response.end();
    }
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => resolve({ server, requested, port: server.address().port })),
  );
}

const checks = [];
const check = (name, run) => checks.push({ name, run });

function expectEqual(actual, expected, what) {
  if (actual !== expected) throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
}

function problemsOf(page) {
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
  });
  return problems;
}

check('the primitives render themed and translated in the mock mode', async ({ browser, base, requested }) => {
  const context = await browser.newContext({ locale: 'de-DE', colorScheme: 'dark', viewport: { width: 900, height: 600 } });
  const page = await context.newPage();
  const problems = problemsOf(page);
  await page.goto(`${base}/#mock&instant&platform=linux`);
  await page.getByRole('radiogroup', { name: 'Modus' }).waitFor();
  expectEqual(await page.locator('html').getAttribute('lang'), 'de', 'page language');
  expectEqual(await page.locator('html').getAttribute('data-platform'), 'linux', 'platform attribute');
  expectEqual(await page.locator('html').getAttribute('data-look'), 'harbor', 'look of a first start');
  expectEqual(await page.getByRole('radio', { name: 'Hell' }).count(), 1, 'translated segment');
  if (!requested.some((file) => /^assets\/de-[\w-]+\.js$/.test(file))) throw new Error('the German catalog was not loaded');
  if (requested.some((file) => /^assets\/(fr|es|pt-BR)-/.test(file))) throw new Error('an unused catalog was loaded');

  // Harbor in the dark scheme draws its cards in the theme's own dark card colour.
  const card = page.locator('.settings-card');
  expectEqual(await card.evaluate((element) => getComputedStyle(element).backgroundColor), 'rgb(24, 36, 34)', 'card colour');

  await page.getByRole('radio', { name: 'Hell' }).click();
  expectEqual(await page.locator('html').getAttribute('data-scheme'), 'light', 'scheme after choosing Light');
  expectEqual(await card.evaluate((element) => getComputedStyle(element).backgroundColor), 'rgb(255, 255, 255)', 'light card');

  await page.getByRole('button', { name: 'Design' }).click();
  const menu = page.getByRole('menu', { name: 'Design' });
  await menu.waitFor();
  expectEqual(await menu.evaluate((element) => element === document.activeElement), true, 'menu takes the focus');
  await page.keyboard.press('End');
  const active = await menu.getAttribute('aria-activedescendant');
  expectEqual(active, 'menu-theme-parchment', 'End moves to the last theme');
  await page.screenshot({ path: path.join(out, 'primitives-menu.png') });
  await page.getByRole('menuitem', { name: 'Mitternacht' }).click();
  await menu.waitFor({ state: 'detached' });
  expectEqual(await page.getByRole('button', { name: 'Design' }).textContent(), 'Mitternacht', 'chosen theme shown');
  expectEqual(
    await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim()),
    '#6E56CF',
    'Midnight accent variable',
  );

  // The choice survives a reload: it lives in the page's local storage.
  await page.reload();
  await page.getByRole('radiogroup', { name: 'Modus' }).waitFor();
  expectEqual(await page.getByRole('button', { name: 'Design' }).textContent(), 'Mitternacht', 'theme after reload');
  await page.screenshot({ path: path.join(out, 'primitives.png') });
  if (problems.length) throw new Error(problems.join('\n'));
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
  if (problems.length) throw new Error(problems.join('\n'));
  await context.close();
});

async function main() {
  await mkdir(out, { recursive: true });
  const { server, requested, port } = await serve(dist);
  // Each launch runs on a fresh, throw-away profile folder of its own.
  const browser = await chromium.launch({
    executablePath: browserPath,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
  let failed = 0;
  try {
    for (const { name, run } of checks) {
      requested.length = 0;
      try {
        await run({ browser, base: `http://127.0.0.1:${port}`, requested });
        console.log(`  ✓ ${name}`);
      } catch (error) {
        failed += 1;
        console.log(`  ✗ ${name}\n    ${String(error?.stack ?? error).split('\n').join('\n    ')}`);
      }
    }
  } finally {
    await browser.close();
    server.close();
  }
  console.log(`\nbrowser tests: ${checks.length - failed} passed, ${failed} failed (${checks.length} total); screenshots in ${out}`);
  process.exit(failed ? 1 : 0);
}

main().catch((error) => {
  console.error(error);
  console.log('\nbrowser tests: could not run');
  process.exit(1);
});
