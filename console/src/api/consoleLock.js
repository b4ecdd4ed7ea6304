// The console API refuses every call of a browser that has not opened the link the program printed
// at start (or whose session was ended) with 401 and this text. The client reports such refusals
// here; the shell listens and shows the locked page.

const LOCKED_PREFIX = 'console locked'
export const CONSOLE_LOCKED_TEXT = 'console locked: open the link that KVT Server printed when it started'

/**
 * The server's text when a failure is the console being locked, else ''.
 * @param {unknown} failure
 */
export function consoleLockedText(failure) {
  const { status, data } = /** @type {{ status?: unknown, data?: { error?: unknown } } | null} */ (failure) ?? {}
  if (status !== 401) return ''
  const text = data?.error
  return typeof text === 'string' && text.startsWith(LOCKED_PREFIX) ? text : ''
}

/** @type {Set<(text: string) => void>} */
const listeners = new Set()

/**
 * Calls `listener` with the server's text whenever a console call is refused as locked.
 * Returns the function that stops it.
 * @param {(text: string) => void} listener
 */
export function onConsoleLocked(listener) {
  listeners.add(listener)
  return () => listeners.delete(listener)
}

/** @param {string} text */
export function reportConsoleLocked(text) {
  listeners.forEach((listener) => listener(text))
}
