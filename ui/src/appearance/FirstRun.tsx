// The chooser a new user meets first: the three looks, chosen with one press, and Continue.
import { type KeyboardEvent, useEffect, useRef } from 'react';
import { translate } from '../i18n/language';
import { isQuitPress as isQuit } from '../shell/keyboard';
import { LookCards } from './LookCards';
import { type AppearanceStore, useAppearance } from './store';
import '../settings/settings.css';

/** Whether the chooser greets this window: no look chosen yet and no account yet. */
export function showsFirstRun(chosen: boolean, accountCount: number | null): boolean {
  return !chosen && accountCount === 0;
}

export function FirstRunChooser({ store }: { store: AppearanceStore }) {
  const { look } = useAppearance(store);
  const currentRef = useRef<HTMLButtonElement>(null);
  const dialogRef = useRef<HTMLDivElement>(null);
  useEffect(() => currentRef.current?.focus(), []);
  const done = () => store.chooseLook(store.view().look, true);
  useEffect(() => {
    // A press on the chooser's text, or a Tab past its last button, takes the focus out of it;
    // the keys pressed then stay here all the same, and Tab brings the focus back.
    const outside = (event: globalThis.KeyboardEvent) => {
      const dialog = dialogRef.current;
      if (!dialog || (event.target instanceof Node && dialog.contains(event.target)) || isQuit(event)) return;
      event.stopPropagation();
      event.preventDefault();
      if (event.key === 'Enter') done();
      else if (event.key === 'Tab') (currentRef.current ?? dialog).focus();
    };
    window.addEventListener('keydown', outside, true);
    return () => window.removeEventListener('keydown', outside, true);
  }, [store]);
  const onKeyDown = (event: KeyboardEvent) => {
    // Nothing behind the chooser hears the keyboard while it is open, Quit aside.
    if (isQuit(event)) return;
    event.stopPropagation();
    if (event.key === 'Enter') {
      event.preventDefault();
      done();
    }
  };
  return (
    <div
      className="scrim is-first-run"
      onKeyDown={onKeyDown}
      // A press on the backdrop keeps the focus in the chooser, so the keys stay here too.
      onMouseDown={(event) => event.target === event.currentTarget && event.preventDefault()}
    >
      <div ref={dialogRef} className="first-run" role="dialog" aria-modal="true" aria-labelledby="first-run-title">
        <h1 className="first-run-title" id="first-run-title">
          {translate('Pick a Look')}
        </h1>
        <p className="first-run-detail">{translate('You can change it any time in Settings › Appearance.')}</p>
        <LookCards current={look} firstRun onChoose={(chosen) => store.chooseLook(chosen, false)} currentRef={currentRef} />
        <div className="first-run-foot">
          <button type="button" className="primary-button" onClick={done}>
            {translate('Continue')}
          </button>
        </div>
      </div>
    </div>
  );
}
