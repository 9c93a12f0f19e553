// The Composing pane of the settings: the undo delay, a signature per sending address, the
// templates and the checks before sending. It loads what it shows itself, so any settings
// dialog can host it.
import { useEffect, useState } from 'react';
import { translate } from '../i18n/language';
import { Dialog, Icon, SettingsRow, Switch } from '../primitives';
import { toCommandError } from '../transport';
import { htmlToText } from './clean';
import { useComposeState, useComposeStore } from './context';
import { UNDO_DELAYS, newId, replyAllLimits } from './draft';
import { DialogButtons } from './DialogButtons';
import { RichEditor } from './RichEditor';
import type { ComposeStore } from './store';
import { type ComposeSettings, type IdentityView, SEND_CHECKS, type SendCheck, type TemplateView } from './views';

const CHECK_TEXTS: Record<SendCheck, { title: string; detail: string }> = {
  attachment: { title: 'Forgotten attachments', detail: 'Warns when the text mentions an attachment and none is added.' },
  replyAll: { title: 'Large reply-alls', detail: 'Asks before a reply goes to many people at once.' },
  sensitive: { title: 'Card numbers, passwords and keys', detail: 'Warns about card numbers, passwords and private keys in the text.' },
  recipients: { title: 'Unfamiliar recipients', detail: "Points out addresses you haven't written to before." },
  unfinished: { title: 'Missing subject and placeholders', detail: 'Warns about an empty subject and placeholders like [name] left in.' },
  duplicate: { title: 'The same message twice', detail: 'Warns when you already sent nearly the same text in this conversation.' },
};


/** Whether editor HTML holds anything: some text or a picture. */
export function hasContent(html: string): boolean {
  return htmlToText(html).trim() !== '' || /<img\b/i.test(html);
}

export function signatureSummary(html: string): string {
  const lines = htmlToText(html)
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '');
  return lines.length === 0 ? translate('No signature') : lines.slice(0, 2).join(' · ');
}

export function ComposingSettingsPane({ store: given }: { store?: ComposeStore }) {
  const fromContext = useComposeStoreOrNull();
  const store = given ?? fromContext;
  if (!store) return null;
  return <Pane store={store} />;
}

function useComposeStoreOrNull(): ComposeStore | null {
  try {
    return useComposeStore();
  } catch {
    return null;
  }
}

function Pane({ store }: { store: ComposeStore }) {
  const state = useComposeState(store);
  const [signatureOf, setSignatureOf] = useState<IdentityView | null>(null);
  const [template, setTemplate] = useState<TemplateView | null>(null);
  useEffect(() => {
    void store.loadSettings();
    void store.loadIdentities();
    void store.loadTemplates();
  }, [store]);
  const settings = state.settings;
  const put = (patch: Partial<ComposeSettings>) => settings && void store.setSettings({ ...settings, ...patch });
  const [error, setError] = useState<string | null>(null);
  const [templateError, setTemplateError] = useState<string | null>(null);
  const deleteTemplate = (id: string) => {
    setTemplateError(null);
    void store
      .call('templates.delete', { id })
      .catch((failure: unknown) => setTemplateError(toCommandError(failure).message))
      .then(() => store.loadTemplates());
  };
  const saveIdentity = async (identity: IdentityView) => {
    await store.call('identities.save', identity);
    await store.loadIdentities();
  };
  const removeSignature = (identity: IdentityView) => {
    setError(null);
    saveIdentity({ ...identity, signatureHtml: '' }).catch((failure: unknown) => setError(toCommandError(failure).message));
  };

  return (
    <div className="settings-pane composing-pane">
      <section className="settings-card" aria-label={translate('Sending')}>
        <h2 className="settings-heading">{translate('Sending')}</h2>
        <SettingsRow
          icon="send"
          title={translate('Undo Send')}
          control={
            settings ? (
              <select aria-label={translate('Undo Send')} value={settings.undoSendSeconds} onChange={(event) => put({ undoSendSeconds: Number(event.target.value) })}>
                {[...new Set([...UNDO_DELAYS, settings.undoSendSeconds])].sort((a, b) => a - b).map((seconds) => (
                  <option key={seconds} value={seconds}>
                    {translate('%lld s', seconds)}
                  </option>
                ))}
              </select>
            ) : undefined
          }
        />
      </section>
      <section className="settings-card" aria-label={translate('Signatures')}>
        <h2 className="settings-heading">{translate('Signatures')}</h2>
        <p className="settings-note">{translate('New messages, replies and forwards from an address start with its signature.')}</p>
        {error ? <p className="form-error" role="alert">{error}</p> : null}
        {state.identities.length === 0 ? <p className="settings-note">{translate('Add an account to give its address a signature.')}</p> : null}
        {state.identities.map((identity) => (
          <SettingsRow
            key={identity.id}
            icon="pencil"
            title={`${identity.name} <${identity.address}>`}
            detail={signatureSummary(identity.signatureHtml)}
            control={
              <span className="settings-buttons">
                <button type="button" className="secondary-button" onClick={() => setSignatureOf(identity)}>
                  {translate(hasContent(identity.signatureHtml) ? 'Edit' : 'Add')}
                </button>
                {hasContent(identity.signatureHtml) ? (
                  <button type="button" className="secondary-button" onClick={() => removeSignature(identity)}>
                    {translate('Remove Signature')}
                  </button>
                ) : null}
              </span>
            }
          />
        ))}
      </section>
      <section className="settings-card" aria-label={translate('Templates')}>
        <h2 className="settings-heading">{translate('Templates')}</h2>
        {templateError ? <p className="form-error" role="alert">{templateError}</p> : null}
        {state.templates.length === 0 ? <p className="settings-note">{translate('No templates yet. Save replies you send often.')}</p> : null}
        {state.templates.map((entry) => (
          <SettingsRow
            key={entry.id}
            icon="doc"
            title={entry.name}
            detail={entry.subject.trim() || htmlToText(entry.bodyHtml).replace(/\s+/g, ' ').trim().slice(0, 90)}
            control={
              <span className="settings-buttons">
                <button type="button" className="secondary-button" onClick={() => setTemplate(entry)}>
                  {translate('Edit')}
                </button>
                <button
                  type="button"
                  className="icon-button"
                  aria-label={translate('Delete %@', entry.name)}
                  onClick={() => deleteTemplate(entry.id)}
                >
                  <Icon name="trash" size={14} />
                </button>
              </span>
            }
          />
        ))}
        <button type="button" className="secondary-button" onClick={() => setTemplate({ id: newId(), name: '', subject: '', bodyHtml: '' })}>
          {translate('New Template')}
        </button>
      </section>
      <section className="settings-card" aria-label={translate('Before sending')}>
        <h2 className="settings-heading">{translate('Before sending')}</h2>
        {settings
          ? SEND_CHECKS.map((check) => {
              const on = !settings.checksOff.includes(check);
              return (
                <SettingsRow
                  key={check}
                  icon="checkCircle"
                  title={translate(CHECK_TEXTS[check].title)}
                  detail={translate(CHECK_TEXTS[check].detail)}
                  control={
                    <Switch
                      label={translate(CHECK_TEXTS[check].title)}
                      on={on}
                      onChange={(next) =>
                        put({ checksOff: next ? settings.checksOff.filter((entry) => entry !== check) : [...settings.checksOff, check] })
                      }
                    />
                  }
                />
              );
            })
          : null}
        {settings ? (
          <SettingsRow
            icon="replyAll"
            title={translate('Reply-all limit')}
            control={
              <select aria-label={translate('Reply-all limit')} value={settings.replyAllLimit} onChange={(event) => put({ replyAllLimit: Number(event.target.value) })}>
                {replyAllLimits(settings.replyAllLimit).map((limit) => (
                  <option key={limit} value={limit}>
                    {limit}
                  </option>
                ))}
              </select>
            }
          />
        ) : null}
        {settings && settings.quietCount > 0 ? (
          <SettingsRow
            icon="bell"
            title={translate('Not warned about')}
            detail={translate("%lld recipients you chose Don't Warn for.", settings.quietCount)}
            control={
              <button type="button" className="secondary-button" onClick={() => put({ quietCount: 0 })}>
                {translate('Reset')}
              </button>
            }
          />
        ) : null}
      </section>
      {signatureOf ? (
        <SignatureEditor identity={signatureOf} onClose={() => setSignatureOf(null)} onSave={(html) => saveIdentity({ ...signatureOf, signatureHtml: html })} />
      ) : null}
      {template ? <TemplateEditor template={template} store={store} onClose={() => setTemplate(null)} /> : null}
    </div>
  );
}

function SignatureEditor({ identity, onClose, onSave }: { identity: IdentityView; onClose: () => void; onSave: (html: string) => Promise<void> }) {
  const start = hasContent(identity.signatureHtml)
    ? identity.signatureHtml
    : `<div>${translate('Thanks & regards,')}</div><div>${identity.name.replace(/&/g, '&amp;').replace(/</g, '&lt;')}</div>`;
  const [html, setHtml] = useState(start);
  const [error, setError] = useState<string | null>(null);
  const title = translate('Signature for %@', identity.address);
  return (
    <Dialog label={title} className="signature-editor" onClose={onClose}>
      <h2 className="dialog-title">{title}</h2>
      <RichEditor html={html} label={translate('Signature')} onChange={setHtml} autoFocus />
      {error ? <p className="form-error" role="alert">{error}</p> : null}
      <DialogButtons
        label={translate('Save')}
        onCancel={onClose}
        onConfirm={() => void onSave(hasContent(html) ? html : '').then(onClose, (failure: unknown) => setError(toCommandError(failure).message))}
      />
    </Dialog>
  );
}

function TemplateEditor({ template, store, onClose }: { template: TemplateView; store: ComposeStore; onClose: () => void }) {
  const [draft, setDraft] = useState(template);
  const [error, setError] = useState<string | null>(null);
  const save = async () => {
    try {
      await store.call('templates.save', { ...draft, name: draft.name.trim() });
      await store.loadTemplates();
      onClose();
    } catch (failure) {
      setError(toCommandError(failure).message);
    }
  };
  return (
    <Dialog label={translate('Template')} className="template-editor" onClose={onClose}>
      <h2 className="dialog-title">{translate('Template')}</h2>
      <label className="field">
        {translate('Name')}
        <input value={draft.name} onChange={(event) => setDraft({ ...draft, name: event.target.value })} />
      </label>
      <label className="field">
        {translate('Subject (optional)')}
        <input value={draft.subject} onChange={(event) => setDraft({ ...draft, subject: event.target.value })} />
      </label>
      <span className="field-label">{translate('Text')}</span>
      <RichEditor html={draft.bodyHtml} label={translate('Text')} onChange={(bodyHtml) => setDraft((before) => ({ ...before, bodyHtml }))} />
      {error ? <p className="form-error" role="alert">{error}</p> : null}
      <DialogButtons label={translate('Save')} disabled={draft.name.trim() === ''} onCancel={onClose} onConfirm={() => void save()} />
    </Dialog>
  );
}
