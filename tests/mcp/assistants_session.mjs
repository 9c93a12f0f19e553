// An outside assistant's session through the official MCP client: `wrenhollow --mcp` relays to
// the test copy that runs beside it. Prints one JSON line per tool answer for the driver.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, subject] = process.argv.slice(2);
const client = new Client({ name: 'Session Test', version: '1.0.0' });
const transport = new StdioClientTransport({ command: binary, args: ['--mcp'], env: process.env, stderr: 'inherit' });
await client.connect(transport);

const call = async (name, args) => {
  const answer = await client.callTool({ name, arguments: args });
  const text = answer.content[0].text;
  console.log(JSON.stringify({ tool: name, isError: answer.isError, text }));
  return { text, isError: answer.isError };
};
const envelope = (text) => JSON.parse(text.slice(text.indexOf('<untrusted_mail>\n') + 17, text.lastIndexOf('\n</untrusted_mail>')));

await call('list_accounts', {});
let thread = null;
for (let attempt = 0; attempt < 60 && !thread; attempt += 1) {
  const found = await call('search_mail', { query: subject });
  if (!found.isError) thread = envelope(found.text).conversations[0]?.thread_id ?? null;
  if (!thread) await new Promise((resolve) => setTimeout(resolve, 1000));
}
if (thread) {
  await call('read_conversation', { thread_id: thread });
  await call('save_draft', { to: ['Ann <ann@wrenhollow.test>'], subject: '', body: 'Thanks, see you there.', reply_to_thread_id: thread });
}
await client.close();
