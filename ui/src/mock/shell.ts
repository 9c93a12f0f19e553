// What the development imitation answers for the window's frame: About, the desktop state,
// quitting and getting new mail.
import type { MockEngine } from './index';

export function teachShell(engine: MockEngine): void {
  const desktop = {
    settings: { keepRunning: true, openAtSignIn: false, notifyNewMail: true, checkForUpdates: true },
    keepRunningBlocked: null,
    openAtSignInBlocked: null,
    notificationsBlocked: null,
    defaultMailApp: { kind: 'isDefault' },
    update: { kind: 'idle' },
    version: '1.0.0',
    systemTextScale: 100,
    systemAccent: null,
  };
  engine.on('app.about', () => ({
    notices: [
      { licence: 'MIT', package: 'react' },
      { licence: 'MIT', package: 'react-dom' },
      { licence: 'Public Domain', package: 'SQLite' },
    ],
    version: '1.0.0',
  }));
  engine.on('desktop.get', () => desktop);
  engine.on('desktop.quit', () => null);
  engine.on('updates.check', () => ({ kind: 'upToDate' }));
  engine.on('sync.refresh', () => null);
}
