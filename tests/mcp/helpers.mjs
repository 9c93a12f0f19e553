// Shared pieces of the end-to-end tests of `wrenhollow --mcp`: the program under test, a
// private runtime folder, a scripted running copy on the assistants socket, and a raw line
// session over the program's standard input and output.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const binary = process.env.WH_BINARY;
if (!binary) throw new Error('WH_BINARY must name the wrenhollow program');

export const NOT_REACHABLE =
  "WrenHollow didn't answer. Check that it's open and that Settings › Intelligence › Outside " +
  "assistants is on. WrenHollow doesn't start by itself for an assistant.";
export const BUSY =
  "WrenHollow is already working on 16 requests from this assistant, so this one wasn't " +
  'sent. Wait for an answer and try again.';
export const NO_TEST_COPY =
  "You're in a coding agent, so WrenHollow connects only to a test copy, and none is running. " +
  "Your real mail can't be reached from here.";

// A runtime folder of our own (mode 0700) with the folder the user's copy listens in.
export function makeRuntimeDir(t) {
  const dir = mkdtempSync(join(tmpdir(), 'wh-mcp-e2e-'));
  mkdirSync(join(dir, 'WrenHollow'), { mode: 0o700 });
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

export const userSocket = (dir) => join(dir, 'WrenHollow', 'mcp.sock');

// The environment the program runs in: nothing that would mark it as run by a coding agent.
export function cleanEnv(dir, extra = {}) {
  return {
    PATH: process.env.PATH,
    HOME: process.env.HOME ?? '/root',
    XDG_RUNTIME_DIR: dir,
    ...extra,
  };
}

// A running copy that answers each request line with what `answer(request)` returns: a string
// is written as is, null keeps the connection open without a word, and a promise is awaited.
export async function startFakeCopy(path, answer) {
  const requests = [];
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    let buffered = '';
    let read = false;
    socket.on('data', async (chunk) => {
      if (read) return;
      buffered += chunk.toString('utf8');
      const end = buffered.indexOf('\n');
      if (end < 0) return;
      read = true;
      const request = JSON.parse(buffered.slice(0, end));
      requests.push(request);
      const reply = await answer(request);
      if (reply !== null && !socket.destroyed) socket.end(reply);
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(path, resolve);
  });
  return {
    requests,
    close: () =>
      new Promise((resolve) => {
        for (const socket of sockets) socket.destroy();
        server.close(resolve);
      }),
  };
}

// One `wrenhollow --mcp` process spoken to line by line.
export class RawSession {
  constructor(env, args = ['--mcp']) {
    this.child = spawn(binary, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.lines = [];
    this.waiters = [];
    this.stderr = '';
    let pending = '';
    this.child.stdout.on('data', (chunk) => {
      pending += chunk.toString('utf8');
      let end;
      while ((end = pending.indexOf('\n')) >= 0) {
        this.lines.push(pending.slice(0, end));
        pending = pending.slice(end + 1);
      }
      this.wake();
    });
    this.child.stderr.on('data', (chunk) => (this.stderr += chunk));
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)));
    this.child.stdin.on('error', () => {});
  }

  wake() {
    for (const waiter of this.waiters.splice(0)) waiter();
  }

  send(text) {
    this.child.stdin.write(text);
  }

  // The next line written, as text.
  async next(ms = 5000) {
    const deadline = Date.now() + ms;
    while (this.lines.length === 0) {
      const left = deadline - Date.now();
      if (left <= 0) throw new Error('no line within ' + ms + ' ms');
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
    return this.lines.shift();
  }

  // Sends one line and returns the one line it is answered with.
  async ask(line) {
    this.send(line + '\n');
    return this.next();
  }

  // Closes standard input and returns the exit status.
  async end() {
    this.child.stdin.end();
    return this.exited;
  }
}
