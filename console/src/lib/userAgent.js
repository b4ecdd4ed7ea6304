// A short, readable name for a browser from its User-Agent text: "Chromium on Linux",
// "Firefox on Windows". Only the product and the system are told apart; versions are left out.

// Browsers whose text also names the ones they derive from come first (Edge and Opera say
// "Chrome", Chrome says "Safari").
const BROWSERS = [
  ['Edge', /\bEdg(e|A|iOS)?\//],
  ['Opera', /\bOPR\/|\bOpera\b/],
  ['Vivaldi', /\bVivaldi\//],
  ['Samsung Internet', /\bSamsungBrowser\//],
  ['Headless Chrome', /\bHeadlessChrome\//],
  ['Chromium', /\bChromium\//],
  ['Chrome', /\b(Chrome|CriOS)\//],
  ['Firefox', /\b(Firefox|FxiOS)\//],
  ['Safari', /\bVersion\/[\d.]+.*\bSafari\//],
]

const SYSTEMS = [
  ['iOS', /\b(iPhone|iPad|iPod)\b/],
  ['Android', /\bAndroid\b/],
  ['ChromeOS', /\bCrOS\b/],
  ['Windows', /\bWindows\b/],
  ['macOS', /\bMac OS X\b|\bMacintosh\b/],
  ['Linux', /\bLinux\b|\bX11\b/],
]

/** @param {Array<[string, RegExp]>} table @param {string} text */
function firstMatch(table, text) {
  return table.find(([, pattern]) => pattern.test(text))?.[0] ?? ''
}

/**
 * @param {string | null | undefined} userAgent
 * @returns {string}
 */
export function browserName(userAgent) {
  const text = (userAgent ?? '').trim()
  if (!text) return 'Unknown browser'
  // A program that is no browser ("curl/8.5.0") is named by its product.
  const browser = firstMatch(BROWSERS, text) || (text.startsWith('Mozilla/') ? 'Browser' : text.split(/[/\s]/)[0])
  const system = firstMatch(SYSTEMS, text)
  return system ? `${browser} on ${system}` : browser
}
