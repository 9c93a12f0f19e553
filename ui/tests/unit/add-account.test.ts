import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { englishCatalog } from '../../src/i18n/language';
import { type ProviderPreset, orderPresets, portValue, serviceForAddress } from '../../src/mail/AddAccount';

const preset = (provider: string, domains: string[] = []) => ({ provider, domains }) as unknown as ProviderPreset;

describe('the add-account dialog', () => {
  it('orders the services the same way every time', () => {
    const order = orderPresets([preset('custom'), preset('zoho'), preset('gmail'), preset('outlook'), preset('mystery')]).map((p) => p.provider);
    expect(order).toEqual(['gmail', 'outlook', 'zoho', 'custom', 'mystery']);
  });

  it.each([
    ['ana@gmail.com', 'gmail'],
    ['ANA@GoogleMail.com', 'gmail'],
    ['ana@example.org', 'custom'],
    ['not an address', 'custom'],
  ])('picks the service for %s', (address, provider) => {
    expect(serviceForAddress([preset('gmail', ['gmail.com', 'googlemail.com']), preset('custom')], address)).toBe(provider);
  });

  it.each([
    ['993', 993],
    ['99x3', 993],
    ['', 0],
    ['abc', 0],
    ['999999', 65535],
  ])('reads the port %s as %i', (text, port) => {
    expect(portValue(text)).toBe(port);
  });
});

describe('the mail services offered', () => {
  it('have every text they show in the catalogs', () => {
    // The backend's list of services, read from its source: summaries, password labels and
    // help, help titles and steps are shown as they come, through the catalogs.
    const source = readFileSync(join(__dirname, '../../../src/api/accounts/presets.cpp'), 'utf8').replace(/"\s*\n\s*"/g, '');
    const texts = [
      ...[...source.matchAll(/\.(?:summary|passwordLabel|passwordHelp|helpTitle)\s*=\s*"((?:[^"\\]|\\.)*)"/g)].map((match) => match[1]),
      ...[...source.matchAll(/\.steps\s*=\s*\{([^}]*)\}/g)].flatMap((match) => [...match[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((text) => text[1])),
    ].map((text) => text.replace(/\\u([0-9a-fA-F]{4})/g, (_, hex: string) => String.fromCharCode(parseInt(hex, 16))).replace(/\\(.)/g, '$1'));
    expect(texts.length).toBeGreaterThan(30);
    expect(texts.filter((text) => !(text in englishCatalog))).toEqual([]);
  });
});
