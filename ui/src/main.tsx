import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './styles.css';
import { setLanguage, translate } from './i18n/language';
import { InterfaceRoot } from './root/InterfaceRoot';
import { installKeySuppression } from './shell/keyboard';
import { preferences } from './storage';
import { detectTransport, mockRequest } from './transport';

function Notice() {
  return (
    <main className="start-notice" role="alert">
      <h1>{translate('WrenHollow')}</h1>
      <p>{translate("Open WrenHollow from the app, or from the dev server's address.")}</p>
    </main>
  );
}

async function start(): Promise<void> {
  // Before anything draws: the web view's own reload, find, zoom and back keys and its
  // context menu never reach the page's first frame.
  installKeySuppression(window);
  const transport = detectTransport(window);
  const element = document.getElementById('root');
  if (!element) return;
  try {
    await setLanguage(preferences().language);
  } catch {
    // The interface still draws, in English.
  }
  const root = createRoot(element);
  if (transport) {
    root.render(
      <StrictMode>
        <InterfaceRoot transport={transport} />
      </StrictMode>,
    );
    return;
  }
  const mock = mockRequest(window.location);
  if (!mock) {
    root.render(
      <StrictMode>
        <Notice />
      </StrictMode>,
    );
    return;
  }
  const { createMockTransport } = await import('./mock');
  const { engine, transport: mockTransport } = createMockTransport(mock.options);
  (window as unknown as { __wrenhollowMock: unknown }).__wrenhollowMock = engine;
  root.render(
    <StrictMode>
      <InterfaceRoot transport={mockTransport} platform={mock.platform} firstRunAllowed={mock.firstRun} />
    </StrictMode>,
  );
}

void start();
