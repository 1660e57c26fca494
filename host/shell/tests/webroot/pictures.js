// A picture of a granted folder, shown through the asset scheme: "shown" when it loads at its
// size (the fixture pictures are 32 pixels wide), "refused" when the host does not serve it.
export function image(path) {
  return new Promise((resolve) => {
    const shown = new Image();
    shown.onload = () => resolve(shown.naturalWidth === 32 ? 'shown' : 'wrong size');
    shown.onerror = () => resolve('refused');
    shown.src = 'asset://localhost/' + encodeURIComponent(path);
  });
}
