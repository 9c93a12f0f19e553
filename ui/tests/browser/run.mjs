// Browser tests: serves the built interface on loopback and drives Debian's Chromium
// through playwright-core against the page's development imitation of the backend.
// The checks live in the *.browser.mjs files next to this one.
//   node tests/browser/run.mjs [--dist <folder>] [--out <folder for screenshots>]
import { createServer } from 'node:http';
import { mkdir, readFile, readdir, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { checks } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const argValue = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at >= 0 && process.argv[at + 1] ? process.argv[at + 1] : fallback;
};
const dist = path.resolve(argValue('--dist', path.join(here, '../../dist')));
const out = path.resolve(argValue('--out', path.join(tmpdir(), 'wrenhollow-ui-browser')));
const browserPath = process.env.WH_CHROMIUM ?? '/usr/bin/chromium';

// The same content-security policy as the program sends with the embedded page, so the
// build never comes to depend on inline scripts or on fetching from elsewhere.
const POLICY =
  "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data: wh-img: http://wh-img.localhost; font-src 'self' data:; connect-src ipc: http://ipc.localhost";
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

async function main() {
  await mkdir(out, { recursive: true });
  const files = (await readdir(here)).filter((file) => file.endsWith('.browser.mjs')).sort();
  for (const file of files) await import(pathToFileURL(path.join(here, file)).href);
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
        await run({ browser, base: `http://127.0.0.1:${port}`, requested, out });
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
