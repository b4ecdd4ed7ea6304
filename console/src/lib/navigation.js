// "/" is active only on "/"; every other target marks the paths that begin with it.
export function isNavItemActive(target, path) {
  if (target === '/') return path === '/'
  return path.startsWith(target)
}

// Whether the browser's previous entry is a page of this console: the router records it in the
// history state, and a page opened directly (a bookmark, a new tab) has none.
export function hasConsolePageBehind(state = globalThis.history?.state) {
  return Boolean(state && typeof state.back === 'string')
}
