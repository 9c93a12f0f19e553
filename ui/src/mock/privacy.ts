// What the development imitation answers for remote pictures and the weekly privacy tally.
import type { MockEngine } from './index';

type RemoteImagesPolicy = 'trusted' | 'ask' | 'always';

export function teachPrivacy(engine: MockEngine): void {
  let load: RemoteImagesPolicy = 'trusted';
  engine.on('images.loadMessage', () => null);
  engine.on('images.alwaysForSender', () => null);
  engine.on('settings.remoteImages', () => ({ load }));
  engine.on('settings.setRemoteImages', (args) => {
    load = (args as { load: RemoteImagesPolicy }).load;
    return null;
  });
  engine.on('privacy.week', () => ({ trackers: 3, links: 5, imageMessages: 2, failedSenders: 0 }));
}
