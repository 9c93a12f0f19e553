// The About dialog: version and the open-source notices.
import { useEffect, useState } from 'react';
import { translate } from '../i18n/language';
import { Dialog, Icon } from '../primitives';
import { useApp } from '../root/context';

interface AboutView {
  version: string;
  notices: Array<{ package: string; licence: string }>;
}

export function AboutDialog({ onClose }: { onClose: () => void }) {
  const { api } = useApp();
  const [about, setAbout] = useState<AboutView>({ version: '', notices: [] });
  useEffect(() => {
    let live = true;
    api.call<AboutView>('app.about').then(
      (view) => {
        if (live && view && typeof view.version === 'string' && Array.isArray(view.notices)) setAbout(view);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [api]);
  return (
    <Dialog label={translate('About WrenHollow')} className="about" onClose={onClose}>
      <div className="about-head">
        <span className="about-icon" aria-hidden="true">
          <Icon name="mail" size={48} stroke={1.2} />
        </span>
        <div>
          <h2 className="about-name">{translate('WrenHollow')}</h2>
          {about.version !== '' ? <p className="dialog-intro">{translate('Version %@', about.version)}</p> : null}
        </div>
        <button type="button" className="icon-button" aria-label={translate('Close')} onClick={onClose}>
          <Icon name="close" />
        </button>
      </div>
      <p>{translate('Private, local-first email. Your mail stays on this device.')}</p>
      <h3 className="dialog-title">{translate('Third-party notices')}</h3>
      <p className="dialog-intro">{translate('WrenHollow is built with these open-source packages, under their licences.')}</p>
      <ul className="about-notices">
        {about.notices.map((notice) => (
          <li key={notice.package}>
            <span className="about-package">{notice.package}</span>
            <span className="about-licence">{notice.licence}</span>
          </li>
        ))}
      </ul>
    </Dialog>
  );
}
