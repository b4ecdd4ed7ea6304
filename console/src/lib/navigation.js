// "/" is active only on "/"; every other target marks the paths that begin with it.
export function isNavItemActive(target, path) {
  if (target === '/') return path === '/'
  return path.startsWith(target)
}
