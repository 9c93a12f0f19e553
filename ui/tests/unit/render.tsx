// A small harness for drawing components and hooks into the test DOM.
import { type ReactNode, StrictMode, act } from 'react';
import { type Root, createRoot } from 'react-dom/client';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export function render(node: ReactNode): { container: HTMLElement; rerender(node: ReactNode): void; unmount(): void } {
  const container = document.createElement('div');
  document.body.appendChild(container);
  let root: Root;
  act(() => {
    root = createRoot(container);
    root.render(<StrictMode>{node}</StrictMode>);
  });
  return {
    container,
    rerender: (next) => act(() => root.render(<StrictMode>{next}</StrictMode>)),
    unmount: () => {
      act(() => root.unmount());
      container.remove();
    },
  };
}

export function renderHook<T>(hook: () => T): { current(): T; act(run: () => void): void; unmount(): void } {
  let value: T;
  function Probe() {
    value = hook();
    return null;
  }
  const view = render(<Probe />);
  return { current: () => value, act: (run) => act(run), unmount: view.unmount };
}

export function press(element: Element, key: string, init: KeyboardEventInit = {}): void {
  act(() => {
    element.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init }));
  });
}

export function click(element: Element): void {
  act(() => {
    (element as HTMLElement).click();
  });
}

export function pointerDown(element: Element): void {
  act(() => {
    element.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, cancelable: true }));
  });
}
