// Long lists whose length comes from outside (the lists a sender's mail creates, the folders a
// server offers) are drawn a part at a time: a step of entries at first, a step more each time
// the list is scrolled near its end. A new `reset` (the filter text) starts again at one step.
import { type UIEvent, useState } from 'react';

export function useGrowingCount(step: number, total: number, reset: unknown): [number, (event: UIEvent<HTMLElement>) => void] {
  const [drawn, setDrawn] = useState({ reset, count: step });
  const count = Object.is(drawn.reset, reset) ? drawn.count : step;
  const onScroll = (event: UIEvent<HTMLElement>) => {
    const list = event.currentTarget;
    const nearEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - list.clientHeight;
    if (nearEnd && count < total) setDrawn({ reset, count: count + step });
  };
  return [count, onScroll];
}
