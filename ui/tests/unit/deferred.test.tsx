import { act, useState } from 'react';
import { describe, expect, it } from 'vitest';
import { deferredView } from '../../src/root/deferred';
import { render } from './render';

function Greeting({ name }: { name: string }) {
  return <p className="greeting">Hello {name}</p>;
}

// A chunk the test hands over when it chooses, or refuses.
function controlledChunk() {
  const requests: Array<{ resolve: (view: typeof Greeting) => void; reject: (error: Error) => void }> = [];
  const load = () =>
    new Promise<typeof Greeting>((resolve, reject) => {
      requests.push({ resolve, reject });
    });
  return { load, requests };
}

// React shows content that replaces a fallback after a short throttle, so this waits past it.
async function flush() {
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 400));
  });
}

describe('views loaded after the first frame', () => {
  it('draws nothing until the chunk arrives, then the view with its props; later draws need no wait', async () => {
    const chunk = controlledChunk();
    const { View } = deferredView(chunk.load);
    const first = render(<div className="host"><span className="beside">list</span><View name="Ada" /></div>);
    expect(first.container.querySelector('.beside')).not.toBeNull();
    expect(first.container.querySelector('.greeting')).toBeNull();
    expect(chunk.requests).toHaveLength(1);
    chunk.requests[0].resolve(Greeting);
    await flush();
    expect(first.container.querySelector('.greeting')?.textContent).toBe('Hello Ada');
    first.unmount();

    const second = render(<View name="Grace" />);
    expect(second.container.querySelector('.greeting')?.textContent).toBe('Hello Grace');
    expect(chunk.requests).toHaveLength(1);
    second.unmount();
  });

  it('keeps what the user did in a view drawn before its chunk came when the window changes around it', async () => {
    function Form({ title }: { title: string }) {
      const [typed, setTyped] = useState('');
      return (
        <label>
          {title}
          <input className="field" value={typed} onChange={(event) => setTyped(event.target.value)} />
        </label>
      );
    }
    const requests: Array<(view: typeof Form) => void> = [];
    const { View } = deferredView(() => new Promise<typeof Form>((resolve) => requests.push(resolve)));
    const shown = render(<View title="Address" />);
    requests[0](Form);
    await flush();
    const field = shown.container.querySelector<HTMLInputElement>('.field')!;
    act(() => {
      const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      setValue.call(field, 'me@example.org');
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
    shown.rerender(<View title="Address (changed)" />);
    expect(shown.container.textContent).toContain('Address (changed)');
    expect(shown.container.querySelector('.field')).toBe(field);
    expect(field.value).toBe('me@example.org');
    shown.unmount();
  });

  it('draws nothing when the chunk cannot be read, and asks again the next time it is shown', async () => {
    const chunk = controlledChunk();
    const { View, preload } = deferredView(chunk.load);
    void preload();
    chunk.requests[0].reject(new Error('not found'));
    await flush();
    const failed = render(<View name="Ada" />);
    await flush();
    expect(failed.container.querySelector('.greeting')).toBeNull();
    failed.unmount();

    const again = render(<View name="Ada" />);
    expect(chunk.requests).toHaveLength(2);
    chunk.requests[1].resolve(Greeting);
    await flush();
    expect(again.container.querySelector('.greeting')?.textContent).toBe('Hello Ada');
    again.unmount();
  });
});
