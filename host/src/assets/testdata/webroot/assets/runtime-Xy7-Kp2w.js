export function start(root) {
  root.textContent = "Quorvel";
}
