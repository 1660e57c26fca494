import { describe, expect, it } from 'vitest';
import { ImageLinkError, linkErrorFromCode } from './imageLinkErrors';

const GENERIC = 'Nie udało się pobrać obrazu — sprawdź adres i połączenie z internetem.';

describe('linkErrorFromCode', () => {
  it.each([
    [
      'html',
      'Pod tym adresem jest strona, a nie obraz. Otwórz ją, kliknij obraz prawym przyciskiem → „Kopiuj adres obrazu” (albo „Kopiuj obraz” i wklej Ctrl+V).',
    ],
    ['not-image', 'Pod tym adresem nie ma obrazu.'],
    ['too-big', 'Obraz jest za duży (limit 100 MB).'],
    ['redirects', 'Za dużo przekierowań (ponad 5) — wklej bezpośredni adres obrazu.'],
    ['timeout', 'Obraz pobierał się za długo (ponad 60 s).'],
    ['blocked', 'Z tego adresu (adres lokalny sieci) nie pobieramy obrazów.'],
    ['scheme', 'To nie jest adres http(s) obrazu.'],
    // The status is whatever follows the prefix, even nothing or more than a number.
    ['http:404', 'Nie udało się pobrać obrazu (błąd 404).'],
    ['http:', 'Nie udało się pobrać obrazu (błąd ).'],
    ['http:503 Service Unavailable', 'Nie udało się pobrać obrazu (błąd 503 Service Unavailable).'],
    ['http:http:1', 'Nie udało się pobrać obrazu (błąd http:1).'],
    // Codes are compared exactly: case, blanks and prefixes are not forgiven.
    ['Timeout', GENERIC],
    ['timeout ', GENERIC],
    [' html', GENERIC],
    ['HTTP:404', GENERIC],
    ['https:404', GENERIC],
    ['net:dns error', GENERIC],
    ['net:', GENERIC],
    ['', GENERIC],
    ['Command fetch_image not allowed by ACL', GENERIC],
    // Names of inherited object members are not codes.
    ['constructor', GENERIC],
    ['__proto__', GENERIC],
    ['toString', GENERIC],
  ])('%j gives its message', (code, message) => {
    const error = linkErrorFromCode(code);
    expect(error).toBeInstanceOf(ImageLinkError);
    expect(error).toBeInstanceOf(Error);
    expect(error.name).toBe('ImageLinkError');
    expect(error.message).toBe(message);
  });

  it('makes a new error every time', () => {
    expect(linkErrorFromCode('timeout')).not.toBe(linkErrorFromCode('timeout'));
  });
});
