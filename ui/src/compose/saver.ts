// Keeps one open draft saved while the user writes: a second of quiet saves it, five
// seconds also bring the server's copy up to date. Saves run one at a time, in order, so
// a later save never overtakes an earlier one.
import { toCommandError } from '../transport';
import type { ComposeDraft } from './views';

export const QUIET_MS = 1_000;
export const MIRROR_MS = 5_000;

/** `removed`: the attachments this composer took away; the backend keeps any others it has. */
export type SaveCall = (draft: ComposeDraft, mirror: boolean, removed: string[]) => Promise<unknown>;

export class DraftSaver {
  draft: ComposeDraft;
  unsaved = false;
  unmirrored = false;
  stopped = false;
  saves = 0;
  changes = 0;
  /** The sentence of the last save that failed, until one succeeds. */
  failure: string | null = null;
  private mirrorAsked = false;
  private quietTimer: ReturnType<typeof setTimeout> | undefined;
  private mirrorTimer: ReturnType<typeof setTimeout> | undefined;
  private queue: Promise<void> = Promise.resolve();
  private pending = 0;
  private readonly listeners = new Set<(draft: ComposeDraft) => void>();
  /** Every attachment this composer has shown: one it no longer lists was taken away here. */
  private readonly shownAttachments = new Set<string>();

  constructor(
    draft: ComposeDraft,
    private readonly save: SaveCall,
    private readonly onError: (message: string | null) => void,
  ) {
    this.draft = draft;
    this.noteAttachments(draft);
  }

  listen(listener: (draft: ComposeDraft) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Whether no save is queued or running. */
  get idle(): boolean {
    return this.pending === 0;
  }

  /** Settles once every job queued so far has run. */
  drained(): Promise<void> {
    return this.queue;
  }

  change(edit: (draft: ComposeDraft) => ComposeDraft): void {
    if (this.stopped) return;
    const next = edit(this.draft);
    if (next === this.draft) return;
    this.draft = next;
    this.noteAttachments(next);
    this.unsaved = true;
    this.unmirrored = true;
    this.changes += 1;
    for (const listener of [...this.listeners]) listener(next);
    this.cancelTimers();
    this.quietTimer = setTimeout(() => void this.flush(false), QUIET_MS);
    this.mirrorTimer = setTimeout(() => void this.flush(true), MIRROR_MS);
  }

  /** Puts a draft the backend answered with (an added attachment) in place without a save. */
  replace(edit: (draft: ComposeDraft) => ComposeDraft): void {
    const next = edit(this.draft);
    if (next === this.draft) return;
    this.draft = next;
    this.noteAttachments(next);
    for (const listener of [...this.listeners]) listener(next);
  }

  /** The backend stored a change itself (an added file): only the server's copy lags behind. */
  storedElsewhere(): void {
    if (this.stopped) return;
    this.unmirrored = true;
    clearTimeout(this.mirrorTimer);
    this.mirrorTimer = setTimeout(() => void this.flush(true), MIRROR_MS);
  }

  flush(mirror: boolean): Promise<void> {
    if (mirror) {
      clearTimeout(this.mirrorTimer);
      this.mirrorTimer = undefined;
      this.mirrorAsked = true;
    }
    clearTimeout(this.quietTimer);
    this.quietTimer = undefined;
    return this.enqueue(async () => {
      if (this.stopped) return;
      const mirrored = this.mirrorAsked && this.unmirrored;
      this.mirrorAsked = false;
      if (!mirrored && !this.unsaved) return;
      await this.saveNow(mirrored);
    });
  }

  /** Runs a job on the queue, after every save already waiting. */
  enqueue<T>(job: () => Promise<T>): Promise<T> {
    this.pending += 1;
    const run = this.queue.then(job);
    this.queue = run.then(
      () => void (this.pending -= 1),
      () => void (this.pending -= 1),
    );
    return run;
  }

  /** Stops saving; the last job (a send or a discard) runs after the saves already queued. */
  stop<T>(last?: () => Promise<T>): Promise<T | undefined> {
    this.cancelTimers();
    this.stopped = true;
    return this.enqueue(async () => (last ? await last() : undefined));
  }

  resume(): void {
    this.stopped = false;
  }

  /** Stops the saver and, when something is not saved yet, saves once more with a mirror. */
  close(): Promise<void> {
    this.cancelTimers();
    if (this.stopped) return this.queue;
    this.stopped = true;
    if (!this.unsaved && !this.unmirrored) return this.queue;
    return this.enqueue(() => this.saveNow(true));
  }

  /** The attachments this composer took away: shown here once, no longer listed. */
  get removedAttachmentIds(): string[] {
    const listed = new Set(this.draft.attachments.map((attachment) => attachment.id));
    return [...this.shownAttachments].filter((id) => !listed.has(id));
  }

  get hasChanges(): boolean {
    return this.unsaved || this.unmirrored;
  }

  private async saveNow(mirror: boolean): Promise<void> {
    const draft = this.draft;
    this.unsaved = false;
    if (mirror) this.unmirrored = false;
    try {
      await this.save(draft, mirror, this.removedAttachmentIds);
      this.saves += 1;
      this.failure = null;
      this.onError(null);
    } catch (error) {
      // Not saved: the next change or flush tries again.
      this.unsaved = true;
      if (mirror) this.unmirrored = true;
      this.failure = toCommandError(error).message;
      this.onError(this.failure);
    }
  }

  private noteAttachments(draft: ComposeDraft): void {
    for (const attachment of draft.attachments) this.shownAttachments.add(attachment.id);
  }

  private cancelTimers(): void {
    clearTimeout(this.quietTimer);
    clearTimeout(this.mirrorTimer);
    this.quietTimer = undefined;
    this.mirrorTimer = undefined;
  }
}
