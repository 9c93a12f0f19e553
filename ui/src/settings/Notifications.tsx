// The Notifications page: the new-mail card, then the morning-brief card when the part of
// the interface that owns the brief has registered it.
import { useSyncExternalStore } from 'react';
import { NewMailCard } from './desktopCards';
import { contributedPage, subscribeToPages } from './registry';

export function NotificationsPage() {
  const Brief = useSyncExternalStore(subscribeToPages, () => contributedPage('notifications.brief'));
  return (
    <div className="settings-sections">
      <NewMailCard />
      {Brief ? <Brief /> : null}
    </div>
  );
}
