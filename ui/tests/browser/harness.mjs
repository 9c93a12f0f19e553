// What browser checks share. Each *.browser.mjs file in this folder registers its checks
// with `check`; run.mjs serves the built page, starts Chromium and runs them in file order.
export const checks = [];

/**
 * Registers one check. `run` receives { browser, base, requested, out }: the Chromium
 * browser, the address the built page is served at, the files requested so far during
 * this check, and the folder for screenshots.
 */
export function check(name, run) {
  checks.push({ name, run });
}

export function expectEqual(actual, expected, what) {
  if (actual !== expected) throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
}

/** Collects page errors and console errors, so a check can fail on any of them. */
export function problemsOf(page) {
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
  });
  return problems;
}

export function expectNoProblems(problems) {
  if (problems.length) throw new Error(problems.join('\n'));
}
