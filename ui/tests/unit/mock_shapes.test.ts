// The development imitation of the backend must answer with the same keys and value kinds as
// the program. The shapes come from the program's own descriptions of its results (the
// api.mock_shapes test prints them and names the file in WH_VIEW_SHAPES); without that file
// this suite has nothing to compare with and is skipped.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { createMockTransport } from '../../src/mock';
import { callCommand } from '../../src/transport';

type Shape = {
  type: 'string' | 'boolean' | 'number' | 'null' | 'array' | 'object' | 'choice';
  nullable?: boolean;
  items?: Shape;
  keys?: Record<string, Shape>;
  tag?: string;
  alternatives?: Record<string, Record<string, Shape>>;
};

const file = process.env.WH_VIEW_SHAPES;

/** Arguments for commands the imitation answers only when given some; null for the rest. */
const SAMPLE_ARGS: Record<string, unknown> = {
  'accounts.settings': { id: 'home' },
  'threads.list': { mailbox: { kind: 'inbox' }, limit: 3 },
  'folder.count': { id: 'home/trash' },
  'folder.empty': { id: 'home/trash', count: 0 },
  'triage.mute': { threadIds: ['t1'] },
  'triage.block': { threadIds: ['t2'] },
  'waiting.stop': { threadIds: ['t5'] },
  'categories.remove': { threadIds: ['t0'], categoryId: 'cat-receipts' },
  'senders.setNotifications': { threadId: 't3', on: true },
  'subscriptions.forThread': { id: 't5' },
  'subscriptions.unsubscribe': { key: 'list:farah', accountId: 'home', archiveAll: true },
  'subscriptions.archiveAll': { id: 'list:gustavo' },
  'rules.fromSender': { id: 't4' },
  'rules.preview': {
    rule: { id: 'r', name: '', isEnabled: true, accountId: null, conditions: [{ field: 'from', match: 'contains', value: 'shop' }], matchAll: true, actions: [{ kind: 'archive' }] },
    limit: 20,
  },
  'intelligence.setSettings': { engine: 'localServer', serverAddress: 'http://127.0.0.1:11434/v1', model: '', writesSummaries: true, suggestsReplies: true, writingInstructions: '' },
  'intelligence.testServer': { engine: 'localServer', serverAddress: 'http://127.0.0.1:11434/v1', model: '', writesSummaries: true, suggestsReplies: true, writingInstructions: '' },
  'cloud.connect': { provider: 'anthropic', key: 'sk-test' },
  'cloud.setAccess': { model: '', modelOnItsOwn: '', allowed: ['ask'], onItsOwn: ['summaries'], excludedAccounts: [], dailyLimit: 100 },
  'ai.insights': { id: 't1' },
  'ai.summarize': { threadId: 't1', force: true },
  'ai.ask': { question: 'when is the Q3 deck due?' },
  'today.get': { focusItemId: null },
  'today.writeBrief': { force: false },
  'settings.setMorningBrief': { enabled: true, minute: 425 },
  'assistants.set': { isOn: true, excludedAccounts: [] },
  'assistants.mark': { draftId: 'd1' },
};
const shapes: Record<string, Shape> = file ? JSON.parse(readFileSync(file, 'utf8')) : {};

function sameKeys(path: string, value: Record<string, unknown>, keys: string[]): string[] {
  const have = Object.keys(value).sort();
  const want = [...keys].sort();
  return JSON.stringify(have) === JSON.stringify(want) ? [] : [`${path}: keys ${have} instead of ${want}`];
}

/** Every way `value` differs from `shape`, as readable lines. */
export function mismatches(shape: Shape, value: unknown, path = '$'): string[] {
  if (value === null) return shape.nullable || shape.type === 'null' ? [] : [`${path}: null`];
  switch (shape.type) {
    case 'string':
    case 'boolean':
    case 'number':
      return typeof value === shape.type ? [] : [`${path}: ${typeof value} instead of ${shape.type}`];
    case 'null':
      return [`${path}: a value instead of null`];
    case 'array':
      if (!Array.isArray(value)) return [`${path}: not an array`];
      return value.flatMap((item, i) => mismatches(shape.items!, item, `${path}[${i}]`));
    case 'object': {
      if (typeof value !== 'object' || Array.isArray(value)) return [`${path}: not an object`];
      const object = value as Record<string, unknown>;
      const keys = shape.keys!;
      return [
        ...sameKeys(path, object, Object.keys(keys)),
        ...Object.keys(keys).flatMap((k) => (k in object ? mismatches(keys[k], object[k], `${path}.${k}`) : [])),
      ];
    }
    case 'choice': {
      if (typeof value !== 'object' || Array.isArray(value)) return [`${path}: not an object`];
      const object = value as Record<string, unknown>;
      const name = object[shape.tag!];
      const fields = typeof name === 'string' ? shape.alternatives![name] : undefined;
      if (!fields) return [`${path}.${shape.tag}: ${String(name)} is no alternative`];
      return [
        ...sameKeys(path, object, [shape.tag!, ...Object.keys(fields)]),
        ...Object.keys(fields).flatMap((k) => (k in object ? mismatches(fields[k], object[k], `${path}.${k}`) : [])),
      ];
    }
  }
}

describe.skipIf(!file)('the imitation of the backend', () => {
  it('answers every command it knows with the shape of the real result', async () => {
    const { transport } = createMockTransport({ empty: false, latencyMs: 0, intelligence: 'on' });
    const answered: string[] = [];
    for (const [name, shape] of Object.entries(shapes)) {
      let answer: unknown;
      try {
        answer = await callCommand(transport, name, SAMPLE_ARGS[name] ?? null);
      } catch {
        continue; // not imitated yet, or it needs arguments
      }
      answered.push(name);
      expect(mismatches(shape, answer), name).toEqual([]);
    }
    expect(answered).toContain('app.info');
  });

  it('notices a missing key, an extra key and a wrong kind', () => {
    const shape = shapes['app.info'];
    const good = { version: '1', platform: 'linux', testOnly: false, launchMailto: null, launchShare: null, launchThread: null, setAsideDatabase: null };
    expect(mismatches(shape, good)).toEqual([]);
    const { launchThread: _dropped, ...missing } = good;
    expect(mismatches(shape, missing)).not.toEqual([]);
    expect(mismatches(shape, { ...good, extra: 1 })).not.toEqual([]);
    expect(mismatches(shape, { ...good, testOnly: 'no' })).not.toEqual([]);
  });
});
