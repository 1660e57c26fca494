// The page's start: finds the mount element of the web root's page and creates the user
// interface's container inside it.

export const ROOT_ELEMENT_ID = 'root';

export function startPage(doc: Document): HTMLElement {
  const root = doc.getElementById(ROOT_ELEMENT_ID);
  if (root === null) {
    throw new Error(`Brak elementu #${ROOT_ELEMENT_ID} na stronie.`);
  }
  const container = doc.createElement('div');
  container.className = 'app-root';
  container.dataset['testid'] = 'app-root';
  root.replaceChildren(container);
  return container;
}
