// Views the first screen never shows (dialogs, Settings, the Today pane) are separate chunks
// of the built page, so the script that runs before the window's first frame stays small.
// Each chunk is fetched when its view is first drawn, or earlier by `preloadDeferredViews`,
// which the interface runs once it is on screen so that opening a dialog never waits.
import { type ComponentType, type ReactElement, Suspense, createElement, lazy, useState } from 'react';

export interface DeferredView<P> {
  View: ComponentType<P>;
  preload: () => Promise<unknown>;
}

const everyView: Array<() => Promise<unknown>> = [];

// A chunk that cannot be read draws nothing; the next attempt to show the view asks again.
function Missing(): null {
  return null;
}

export function deferredView<P extends object>(load: () => Promise<ComponentType<P>>): DeferredView<P> {
  let loaded: ComponentType<P> | null = null;
  let pending: Promise<ComponentType<P>> | null = null;
  const preload = (): Promise<ComponentType<P>> => {
    pending ??= load().then(
      (component) => (loaded = component),
      () => {
        pending = null;
        waiting = makeWaiting();
        return Missing as ComponentType<P>;
      },
    );
    return pending;
  };
  const makeWaiting = () => lazy(() => preload().then((component) => ({ default: component })));
  let waiting = makeWaiting();
  function View(props: P): ReactElement {
    // A view keeps the way it was first drawn while it stays on screen: one drawn while its
    // chunk was on its way would otherwise be drawn anew by the first change around it after the
    // chunk came, losing what the user had typed or chosen in it.
    const [drawn] = useState(() => loaded ?? { waiting });
    if (typeof drawn === 'function') return createElement(drawn, props);
    return createElement(Suspense, { fallback: null }, createElement(drawn.waiting, props));
  }
  everyView.push(preload);
  return { View, preload };
}

export function preloadDeferredViews(): Promise<unknown> {
  return Promise.all(everyView.map((preload) => preload()));
}
