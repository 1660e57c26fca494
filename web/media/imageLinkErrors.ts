// What the page tells the user when an image cannot be had from a link. The host's image download
// fails with a short code; these are the Polish messages for them.

export class ImageLinkError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'ImageLinkError';
  }
}

// Exact codes of the host's image download. A Map, not an object literal, so that a code such as
// "constructor" or "__proto__" finds nothing inherited.
const MESSAGES: ReadonlyMap<string, string> = new Map([
  ['html', 'Pod tym adresem jest strona, a nie obraz. Otwórz ją, kliknij obraz prawym przyciskiem → „Kopiuj adres obrazu” (albo „Kopiuj obraz” i wklej Ctrl+V).'],
  ['not-image', 'Pod tym adresem nie ma obrazu.'],
  ['too-big', 'Obraz jest za duży (limit 100 MB).'],
  ['redirects', 'Za dużo przekierowań (ponad 5) — wklej bezpośredni adres obrazu.'],
  ['timeout', 'Obraz pobierał się za długo (ponad 60 s).'],
  ['blocked', 'Z tego adresu (adres lokalny sieci) nie pobieramy obrazów.'],
  ['scheme', 'To nie jest adres http(s) obrazu.'],
]);

const HTTP_STATUS_PREFIX = 'http:';

const GENERIC_MESSAGE =
  'Nie udało się pobrać obrazu — sprawdź adres i połączenie z internetem.';

export function linkErrorFromCode(code: string): ImageLinkError {
  const exact = MESSAGES.get(code);
  if (exact !== undefined) return new ImageLinkError(exact);
  if (code.startsWith(HTTP_STATUS_PREFIX)) {
    return new ImageLinkError(`Nie udało się pobrać obrazu (błąd ${code.slice(HTTP_STATUS_PREFIX.length)}).`);
  }
  // Everything else, the "net:" codes and the shell's own refusals included.
  return new ImageLinkError(GENERIC_MESSAGE);
}
