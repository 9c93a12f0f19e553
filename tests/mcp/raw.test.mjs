// `wrenhollow --mcp` spoken to line by line: what an MCP client library never sends
// (malformed lines, the per-request version mode, unknown methods, cancellations) and how the
// process ends.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  BUSY,
  NOT_REACHABLE,
  RawSession,
  cleanEnv,
  makeRuntimeDir,
  startFakeCopy,
  userSocket,
} from './helpers.mjs';

const META =
  '"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18","io.modelcontextprotocol/clientCapabilities":{}}';

function session(t, dir, extraEnv = {}, args = ['--mcp']) {
  const raw = new RawSession(cleanEnv(dir, extraEnv), args);
  t.after(() => raw.child.kill());
  return raw;
}

test('every malformed or refused request gets its exact error line', async (t) => {
  const raw = session(t, makeRuntimeDir(t));
  const before = [
    ['{', '{"error":{"code":-32700,"message":"That isn\'t JSON."},"jsonrpc":"2.0"}'],
    ['{"id":1,"method":"ping"}{"id":2,"method":"ping"}', '{"error":{"code":-32700,"message":"That isn\'t JSON."},"jsonrpc":"2.0"}'],
    ['   ', '{"error":{"code":-32700,"message":"That isn\'t JSON."},"jsonrpc":"2.0"}'],
    ['[{"jsonrpc":"2.0","id":1,"method":"ping"}]', '{"error":{"code":-32600,"message":"Send one JSON-RPC object per line."},"jsonrpc":"2.0"}'],
    ['"ping"', '{"error":{"code":-32600,"message":"Send one JSON-RPC object per line."},"jsonrpc":"2.0"}'],
    ['{"jsonrpc":"2.0","id":1}', '{"error":{"code":-32600,"message":"A request needs a method."},"id":1,"jsonrpc":"2.0"}'],
    ['{"jsonrpc":"2.0","id":1.5,"method":7}', '{"error":{"code":-32600,"message":"A request needs a method."},"jsonrpc":"2.0"}'],
    ['{"jsonrpc":"2.0","id":1.0,"method":"ping"}', '{"error":{"code":-32600,"message":"A request\'s id must be a string or an integer."},"jsonrpc":"2.0"}'],
    ['{"jsonrpc":"2.0","id":null,"method":"ping"}', '{"error":{"code":-32600,"message":"A request\'s id must be a string or an integer."},"jsonrpc":"2.0"}'],
    ['{"jsonrpc":"2.0","id":"a","method":"tools/list"}', '{"error":{"code":-32602,"message":"_meta needs io.modelcontextprotocol/protocolVersion, or send initialize first."},"id":"a","jsonrpc":"2.0"}'],
    ['{"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":20250618}}}',
      '{"error":{"code":-32022,"data":{"requested":20250618,"supported":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"]},"message":"Unsupported protocol version"},"id":2,"jsonrpc":"2.0"}'],
    ['{"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18"}}}',
      '{"error":{"code":-32602,"message":"_meta needs io.modelcontextprotocol/clientCapabilities."},"id":3,"jsonrpc":"2.0"}'],
    [`{"jsonrpc":"2.0","id":4,"method":"initialize","params":{${META}}}`, '{"error":{"code":-32601,"message":"Method not found: initialize"},"id":4,"jsonrpc":"2.0"}'],
    [`{"jsonrpc":"2.0","id":5,"method":"resources/list","params":{${META}}}`, '{"error":{"code":-32601,"message":"Method not found: resources/list"},"id":5,"jsonrpc":"2.0"}'],
    ['{"jsonrpc":"2.0","id":-5,"method":"ping"}', '{"id":-5,"jsonrpc":"2.0","result":{}}'],
  ];
  for (const [line, answer] of before) assert.equal(await raw.ask(line), answer, line);

  assert.match(await raw.ask('{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2026-07-28"}}'),
    /"protocolVersion":"2025-11-25"/);
  const after = [
    ['{"jsonrpc":"2.0","id":6,"method":"subscriptions/listen"}', '{"error":{"code":-32601,"message":"Method not found: subscriptions/listen"},"id":6,"jsonrpc":"2.0"}'],
    ['{"jsonrpc":"2.0","id":7,"method":"tools/call"}', '{"error":{"code":-32602,"message":"tools/call needs a name."},"id":7,"jsonrpc":"2.0"}'],
    ['{"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"send_mail"}}', '{"error":{"code":-32602,"message":"Unknown tool: send_mail"},"id":8,"jsonrpc":"2.0"}'],
    ['{"jsonrpc":"2.0","id":"9","method":"tools/call","params":{"name":"get_today","arguments":null}}', '{"error":{"code":-32602,"message":"arguments must be an object."},"id":"9","jsonrpc":"2.0"}'],
  ];
  for (const [line, answer] of after) assert.equal(await raw.ask(line), answer, line);

  // Blank lines and notifications get no answer: the next answer is the ping's.
  raw.send('\n\r\n\r\r\n{"jsonrpc":"2.0","method":"notifications/initialized"}\n{"id":1,"result":{}}\n');
  assert.equal(await raw.ask('{"jsonrpc":"2.0","id":10,"method":"ping"}'), '{"id":10,"jsonrpc":"2.0","result":{}}');
  assert.equal(await raw.end(), 0);
});

test('a line over 1,000,000 bytes gets an error with a null id and reading picks up at the next line', async (t) => {
  const raw = session(t, makeRuntimeDir(t));
  const { version } = JSON.parse(await raw.ask('{"id":0,"method":"initialize"}')).result.serverInfo;
  const TOO_LONG =
    '{"error":{"code":-32600,"message":"That request is longer than 1,000,000 bytes, more than WrenHollow reads at once, so it wasn\'t read. Send less in one request."},"id":null,"jsonrpc":"2.0"}';
  // A ping padded to the given line length, without its line feed.
  const padded = (id, length) => {
    const head = `{"jsonrpc":"2.0","id":${id},"method":"ping","params":{"pad":"`;
    return head + 'x'.repeat(length - head.length - 3) + '"}}';
  };
  const cases = [
    [padded(1, 1_000_000), '{"id":1,"jsonrpc":"2.0","result":{}}'],
    [padded(2, 1_000_001), TOO_LONG],
    [padded(3, 1_000_001) + '\r', TOO_LONG],
    [padded(4, 9_000_000), TOO_LONG],
  ];
  for (const [line, answer] of cases) {
    raw.send(line + '\n');
    assert.equal(await raw.next(20000), answer, `line of ${line.length} bytes`);
  }
  assert.equal(
    await raw.ask(`{"jsonrpc":"2.0","id":5,"method":"ping","params":{${META}}}`),
    `{"id":5,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"WrenHollow","version":"${version}"}},"resultType":"complete"}}`,
  );
  assert.equal(await raw.end(), 0);
});

test('calls in the per-request mode, cancelled calls and repeated ids', async (t) => {
  const dir = makeRuntimeDir(t);
  const releases = [];
  const copy = await startFakeCopy(userSocket(dir), (request) =>
    new Promise((resolve) => releases.push(() => resolve(JSON.stringify({ text: request.arguments.tag, isError: false }) + '\n'))),
  );
  t.after(() => copy.close());
  const raw = session(t, dir, {}, ['--mcp', '--test-app-pid', '4242']);
  const call = (id, tag, meta = '') =>
    `{"jsonrpc":"2.0","id":${id},"method":"tools/call","params":{"name":"search_mail","arguments":{"tag":"${tag}"}${meta}}}\n`;
  const waitForRequests = async (n) => {
    while (copy.requests.length < n) await new Promise((r) => setTimeout(r, 10));
  };

  // No handshake: the version comes with the call, the client name from _meta.
  raw.send(call(1, 'meta', `,"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18","io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":"raw"}}`));
  await waitForRequests(1);
  assert.equal(copy.requests[0].client, 'raw');
  releases.shift()();
  const decorated = JSON.parse(await raw.next());
  assert.deepEqual(decorated.result.content, [{ type: 'text', text: 'meta' }]);
  assert.equal(decorated.result.resultType, 'complete');
  assert.equal(decorated.result.ttlMs, undefined);

  // A call cancelled after it reached the copy is never answered.
  raw.send('{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"clientInfo":{"name":"hs"}}}\n');
  await raw.next();
  raw.send(call(2, 'cancelled'));
  await waitForRequests(2);
  raw.send('{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}}\n');
  assert.equal(await raw.ask('{"jsonrpc":"2.0","id":"p","method":"ping"}'), '{"id":"p","jsonrpc":"2.0","result":{}}');
  releases.shift()();
  // Two calls with one id: only the first to finish is answered.
  raw.send(call('"dup"', 'first'));
  await waitForRequests(3);
  raw.send(call('"dup"', 'second'));
  await waitForRequests(4);
  releases.shift()();
  assert.equal(await raw.next(), '{"id":"dup","jsonrpc":"2.0","result":{"content":[{"text":"first","type":"text"}],"isError":false}}');
  releases.shift()();
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await raw.ask('{"jsonrpc":"2.0","id":3,"method":"ping"}'), '{"id":3,"jsonrpc":"2.0","result":{}}');
  assert.equal(copy.requests[1].client, 'hs');

  // Closing the input while a call waits ends the process at once, without its answer.
  raw.send(call(4, 'abandoned'));
  await waitForRequests(5);
  assert.equal(await raw.end(), 0);
  assert.deepEqual(raw.lines, []);
  assert.equal(raw.stderr, '');
});

test('calls beyond the sixteen waiting for the copy are refused at once, and a freed place is taken again', async (t) => {
  const dir = makeRuntimeDir(t);
  const releases = [];
  const copy = await startFakeCopy(userSocket(dir), (request) =>
    new Promise((resolve) => releases.push(() => resolve(JSON.stringify({ text: request.arguments.tag, isError: false }) + '\n'))),
  );
  t.after(() => copy.close());
  const raw = session(t, dir);
  await raw.ask('{"jsonrpc":"2.0","id":0,"method":"initialize"}');
  const call = (id) =>
    `{"jsonrpc":"2.0","id":${id},"method":"tools/call","params":{"name":"search_mail","arguments":{"tag":"${id}"}}}\n`;
  const refusal = (id) => JSON.stringify({ id, jsonrpc: '2.0', result: { content: [{ text: BUSY, type: 'text' }], isError: true } });
  const waitForRequests = async (n) => {
    while (copy.requests.length < n) await new Promise((r) => setTimeout(r, 10));
  };

  for (let id = 1; id <= 16; id++) raw.send(call(id));
  await waitForRequests(16);
  for (let id = 17; id <= 19; id++) assert.equal(await raw.ask(call(id).trim()), refusal(id));

  // The copy answers one of them (whichever it took first); its place goes to the next call.
  releases.shift()();
  const answered = JSON.parse(await raw.next());
  assert.equal(answered.result.isError, false);
  assert.equal(answered.result.content[0].text, String(answered.id));
  raw.send(call(20));
  await waitForRequests(17);
  assert.equal(copy.requests[16].arguments.tag, '20');
  assert.equal(await raw.ask(call(21).trim()), refusal(21));
  assert.equal(await raw.end(), 0);
});

test('a cancelled call gives its place back at once, and its late answer never answers a retry', async (t) => {
  const dir = makeRuntimeDir(t);
  const releases = new Map();
  const copy = await startFakeCopy(userSocket(dir), (request) =>
    new Promise((resolve) => releases.set(request.arguments.tag, () => resolve(JSON.stringify({ text: request.arguments.tag, isError: false }) + '\n'))),
  );
  t.after(() => copy.close());
  const raw = session(t, dir);
  await raw.ask('{"jsonrpc":"2.0","id":0,"method":"initialize"}');
  const call = (id, tag) =>
    `{"jsonrpc":"2.0","id":${id},"method":"tools/call","params":{"name":"search_mail","arguments":{"tag":"${tag}"}}}\n`;
  const cancel = (id) => `{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":${id}}}\n`;
  const waitForRequests = async (n) => {
    while (copy.requests.length < n) await new Promise((r) => setTimeout(r, 10));
  };

  for (let id = 1; id <= 16; id++) raw.send(call(id, `old${id}`));
  await waitForRequests(16);
  // Cancelled calls free their places: the retries are relayed, not refused.
  raw.send(cancel(1));
  raw.send(cancel(2));
  raw.send(call(1, 'retry1'));
  raw.send(call(2, 'retry2'));
  await waitForRequests(18);
  assert.deepEqual(copy.requests.slice(16).map((r) => r.arguments.tag).sort(), ['retry1', 'retry2']);
  // Sixteen again: the next call is refused.
  assert.equal(
    await raw.ask(call(40, 'x').trim()),
    JSON.stringify({ id: 40, jsonrpc: '2.0', result: { content: [{ text: BUSY, type: 'text' }], isError: true } }),
  );
  // The copy answers the cancelled call late: the retry under its id is still waiting for its own.
  releases.get('old1')?.();
  assert.equal(await raw.ask('{"jsonrpc":"2.0","id":"p","method":"ping"}'), '{"id":"p","jsonrpc":"2.0","result":{}}');
  releases.get('retry1')();
  assert.equal(await raw.next(), '{"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"retry1","type":"text"}],"isError":false}}');
  assert.equal(await raw.end(), 0);
  assert.equal(raw.stderr, '');
});

test('with no running copy a call says how to start one', async (t) => {
  const raw = session(t, makeRuntimeDir(t));
  await raw.ask('{"jsonrpc":"2.0","id":0,"method":"initialize"}');
  assert.equal(
    await raw.ask('{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_accounts"}}'),
    JSON.stringify({ id: 1, jsonrpc: '2.0', result: { content: [{ text: NOT_REACHABLE, type: 'text' }], isError: true } }),
  );
  assert.equal(await raw.end(), 0);
});

test('a reader that goes away ends the process quietly', async (t) => {
  const raw = session(t, makeRuntimeDir(t));
  raw.child.stdout.destroy();
  // Keep writing until the process notices that nobody reads its answers.
  const timer = setInterval(() => raw.send('{"jsonrpc":"2.0","id":1,"method":"ping"}\n'), 20);
  t.after(() => clearInterval(timer));
  const code = await raw.exited;
  assert.equal(code, 0);
  assert.equal(raw.child.signalCode, null);
});
