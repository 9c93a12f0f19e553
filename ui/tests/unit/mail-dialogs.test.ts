import { describe, expect, it } from 'vitest';
import { type EmptyTarget, emptyFolders, startEmptyFolder } from '../../src/mail/Dialogs';
import { createMockTransport } from '../../src/mock';
import { callCommand } from '../../src/transport';
import { extensionOf, isBlockedAttachment, shownName, sizeText } from '../../src/mail/attachments';
import { defaultPickTime, snoozePresets } from '../../src/mail/snooze';

const local = (y: number, m: number, d: number, h: number, min = 0) => new Date(y, m - 1, d, h, min);
const ids = (now: Date) => snoozePresets(now).map((preset) => preset.id);
const find = (now: Date, id: string) => snoozePresets(now).find((preset) => preset.id === id)?.at;

describe('snooze presets', () => {
  // 2026-12-14 is a Monday.
  it('offers later today before 18:00, rounded up to the hour', () => {
    expect(find(local(2026, 12, 15, 17, 30), 'laterToday')).toEqual(local(2026, 12, 15, 21));
    expect(find(local(2026, 12, 15, 9, 0), 'laterToday')).toEqual(local(2026, 12, 15, 12));
    expect(ids(local(2026, 12, 15, 18, 0))).not.toContain('laterToday');
  });

  it('offers the weekend from Monday to Thursday only', () => {
    expect(find(local(2026, 12, 17, 10), 'weekend')).toEqual(local(2026, 12, 19, 9));
    expect(ids(local(2026, 12, 18, 10))).not.toContain('weekend');
    expect(ids(local(2026, 12, 20, 10))).not.toContain('weekend');
  });

  it('takes this Monday morning for next week when it is still ahead', () => {
    expect(find(local(2026, 12, 14, 7), 'nextWeek')).toEqual(local(2026, 12, 14, 8));
    expect(find(local(2026, 12, 14, 9), 'nextWeek')).toEqual(local(2026, 12, 21, 8));
    expect(find(local(2026, 12, 18, 9), 'nextWeek')).toEqual(local(2026, 12, 21, 8));
    expect(find(local(2026, 12, 14, 9), 'tomorrow')).toEqual(local(2026, 12, 15, 8));
  });

  it('presets the free field to the day after tomorrow at nine', () => {
    expect(defaultPickTime(local(2026, 12, 31, 22))).toEqual(local(2027, 1, 2, 9));
  });
});

describe('attachments', () => {
  it.each([
    ['report.pdf.exe', 'application/pdf', true],
    ['setup.EXE.', 'application/octet-stream', true],
    ['notes.txt', 'application/x-sh', true],
    ['photo.jpeg', 'image/jpeg', false],
    ['README', 'text/plain', false],
    ['invoice\u202Efdp.exe', 'application/pdf', true],
    ['archive.tar.gz', 'application/gzip', false],
    // Refused by the backend, so never offered to open or save.
    ['start.jnlp', 'application/octet-stream', true],
    ['tools.xll', 'application/octet-stream', true],
    ['install.bash', 'text/plain', true],
    ['helper.dylib', 'application/octet-stream', true],
    ['data', 'application/x-msi', true],
    ['run-me', 'text/x-shellscript; charset=utf-8', true],
    ['setup', 'application/x-msdownload; name="setup"', true],
    ['setup.ex\u061Ce', 'application/octet-stream', true],
  ])('%s (%s) blocked: %s', (name, type, blocked) => {
    expect(isBlockedAttachment(name, type)).toBe(blocked);
  });

  it('removes invisible and direction characters from shown names', () => {
    expect(shownName('a\u200Bb\u202Ec\uFEFF\u00ADd')).toBe('abcd');
    expect(extensionOf('  Notes.TXT . ')).toBe('txt');
    expect(extensionOf('Makefile')).toBeNull();
    expect(extensionOf(' . .')).toBeNull();
    // A name of a long run of dots and blanks before its last letter is read in one pass.
    expect(extensionOf('a' + '. '.repeat(50_000) + 'x')).toBe(' x');
    expect(extensionOf('report.pdf' + ' .'.repeat(50_000))).toBe('pdf');
  });

  it.each([
    [999, '999 bytes'],
    [1000, '1 KB'],
    [12_345, '12 KB'],
    [3_400_000, '3.4 MB'],
    [45_000_000, '45 MB'],
    [2_000_000_000, '2.0 GB'],
  ])('%i bytes read %s', (size, text) => {
    expect(sizeText(size, (count) => `${count} bytes`)).toBe(text);
  });
});

describe('emptying Trash', () => {
  const work = { folderId: 'w/Trash', accountName: 'Work', count: 3, throughUid: 30, uidValidity: 7 };
  const home = { folderId: 'h/Trash', accountName: 'Home', count: 2, throughUid: 20, uidValidity: 9 };
  const refused = { message: 'The server refused: [CANNOT] No.', help: null };
  it.each([
    ['adds up what every target deleted', [work, home], {}, 'Deleted 5 messages for good'],
    ['a single target tells its own failure', [work], { 'w/Trash': refused }, 'The server refused: [CANNOT] No.'],
    ['a failing first target is named', [work, home], { 'w/Trash': refused }, "Couldn't empty Trash (Work): The server refused: [CANNOT] No."],
    [
      'a failing later target keeps what the earlier ones deleted',
      [work, home],
      { 'h/Trash': refused },
      "Deleted 3 messages for good, then couldn't empty Trash (Home): The server refused: [CANNOT] No.",
    ],
  ] as const)('%s', async (_what, targets, failures, notice) => {
    const asked: string[] = [];
    const call = async <T,>(_name: string, args: unknown): Promise<T> => {
      const id = (args as { id: string }).id;
      asked.push(id);
      // Each answer names what was counted, and under which numbering of the folder.
      const { count, throughUid, uidValidity } = targets.find((target) => target.folderId === id)!;
      expect(args).toEqual({ id, count, throughUid, uidValidity });
      const failure = (failures as Record<string, unknown>)[id];
      if (failure) throw failure;
      return (id === 'w/Trash' ? 3 : 2) as T;
    };
    expect(await emptyFolders({ call } as never, 'trash', [...targets])).toBe(notice);
    // A failure stops at its target.
    const stop = targets.findIndex((target) => target.folderId in failures);
    expect(asked).toEqual(targets.slice(0, stop < 0 ? targets.length : stop + 1).map((target) => target.folderId));
  });
});

describe('emptying what the question counted', () => {
  it('leaves mail that reached Trash after the question, in the imitation as in the program', async () => {
    const { transport } = createMockTransport({ empty: false, latencyMs: 0, intelligence: 'none' });
    const call = <T,>(name: string, args: unknown) => callCommand<T>(transport, name, args);
    const inbox = await call<Array<{ id: string; accountIds: string[] }>>('threads.list', { mailbox: { kind: 'inbox' }, limit: 50 });
    const [first, second, late] = inbox.filter((row) => row.accountIds[0] === 'home');
    await call('triage.move', { threadIds: [first.id, second.id], to: { kind: 'trash' } });
    const trash = async () => (await call<Array<{ id: string }>>('threads.list', { mailbox: { kind: 'trash' } })).map((row) => row.id);
    let overlay: { targets: EmptyTarget[] } | null = null;
    const api = {
      state: { sidebar: await call('sidebar.get', null) },
      call,
      notify: () => undefined,
      setOverlay: (value: { targets: EmptyTarget[] }) => (overlay = value),
    };
    await startEmptyFolder(api as never, 'trash', 'home');
    const targets = (overlay as { targets: EmptyTarget[] } | null)?.targets ?? [];
    expect(targets.map((target) => target.count)).toEqual([2]);

    // While the question is open one counted conversation goes back and another one arrives.
    await call('triage.move', { threadIds: [first.id], to: { kind: 'inbox' } });
    await call('triage.move', { threadIds: [late.id], to: { kind: 'trash' } });

    const notice = await emptyFolders({ call } as never, 'trash', targets);
    expect(notice).toBe('Deleted 1 message for good');
    expect(await trash()).toEqual([late.id]);
  });
});
