// The tidying overlays of the mail views, each shown for its overlay kind.
import type { Overlay } from '../shell/frame';
import { useApp } from '../root/context';
import type { CategoryView, SubscriptionView } from './hygiene';
import { CategoryEditor, CategoryMenu, DeleteCategory, Subscriptions, Unsubscribe, useHygiene } from './HygieneDialogs';

// The overlay a dialog opened from another one (Settings) returns to when it closes.
function backTo(overlay: Overlay): Overlay | null {
  const back = (overlay as { back?: unknown }).back as Overlay | undefined;
  return back && typeof back === 'object' && typeof back.kind === 'string' ? back : null;
}

export function MailOverlays({ overlay }: { overlay: Overlay | null }) {
  const { api } = useApp();
  const { categories } = useHygiene(api.hygiene);
  if (!overlay) return null;
  switch (overlay.kind) {
    case 'categoryEditor':
      return <CategoryEditor key={String(overlay.id)} id={typeof overlay.id === 'string' ? overlay.id : null} back={backTo(overlay)} />;
    case 'deleteCategory': {
      // The settings page names the category by its id; the sidebar hands the whole record.
      const given = overlay.category as CategoryView | undefined;
      const category = given ?? categories.find((candidate) => candidate.id === overlay.id);
      return category ? <DeleteCategory category={category} back={backTo(overlay)} /> : null;
    }
    case 'categoryMenu':
      return <CategoryMenu x={Number(overlay.x)} y={Number(overlay.y)} threadIds={(overlay.threadIds as string[]) ?? []} />;
    case 'unsubscribe':
      return <Unsubscribe subscription={overlay.subscription as SubscriptionView} />;
    case 'subscriptions':
      return <Subscriptions />;
    default:
      return null;
  }
}
