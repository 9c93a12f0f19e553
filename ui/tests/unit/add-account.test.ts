import { describe, expect, it } from 'vitest';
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
