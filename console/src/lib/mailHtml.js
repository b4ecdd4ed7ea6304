import DOMPurify from 'dompurify'

// A message's HTML is shown in a sandboxed frame that runs no script (no allow-scripts, no
// allow-same-origin); the HTML is also sanitised first, so script elements, event handlers
// and script URLs are gone before the frame ever parses it.
export const MAIL_FRAME_SANDBOX = 'allow-popups allow-popups-to-escape-sandbox'

const FRAME_STYLE = `
html, body { margin: 0; padding: 0; background: #ffffff; color: #111827; }
body {
  padding: 16px;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Oxygen, Ubuntu, Cantarell, sans-serif;
  font-size: 14px; line-height: 1.5; overflow-wrap: anywhere;
}
img { max-width: 100% !important; height: auto !important; }
table { max-width: 100% !important; display: block; overflow-x: auto; }
a { color: #0ea5e9; text-decoration: none; }
a:hover { text-decoration: underline; }
`

const NO_ACTIVE_CONTENT = "script-src 'none'; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'"
// Until the user allows them, nothing is loaded from anywhere: images of the message itself come
// in as data: addresses (its cid: parts, fetched by the console), styles only from the document.
const BLOCKED_POLICY = `default-src 'none'; img-src data:; style-src 'unsafe-inline'; font-src data:; ${NO_ACTIVE_CONTENT}`
const ALLOWED_POLICY = `default-src 'none'; img-src * data:; style-src 'unsafe-inline' *; font-src * data:; media-src *; ${NO_ACTIVE_CONTENT}`

/** @param {boolean} remoteAllowed */
export const framePolicy = (remoteAllowed) => (remoteAllowed ? ALLOWED_POLICY : BLOCKED_POLICY)

const REMOTE_URL = /^\s*(?:https?:)?\/\//i
const CSS_REMOTE_URL = /url\(\s*['"]?\s*(?:https?:)?\/\//i
const URL_ATTRIBUTES = ['src', 'background', 'poster', 'href']

// Content ids are compared as sent, without angle brackets; cid: addresses are %-encoded (RFC 2392).
/** @param {string} source */
function contentIdOf(source) {
  const raw = source.trim().slice(4)
  try {
    return decodeURIComponent(raw)
  } catch {
    return raw
  }
}

/**
 * @param {string | null | undefined} value
 * @returns {value is string}
 */
function isCidSource(value) {
  return /^\s*cid:/i.test(value ?? '')
}

/** @param {Element} element */
function loadsRemotely(element) {
  if (element.tagName === 'A') return false
  for (const name of URL_ATTRIBUTES) if (REMOTE_URL.test(element.getAttribute(name) ?? '')) return true
  if ((element.getAttribute('srcset') ?? '').split(',').some((entry) => REMOTE_URL.test(entry))) return true
  if (CSS_REMOTE_URL.test(element.getAttribute('style') ?? '')) return true
  if (element.tagName === 'STYLE' && CSS_REMOTE_URL.test(element.textContent ?? '')) return true
  if (element.tagName === 'LINK') return true
  return false
}

let hooked = false
function installHooks() {
  if (hooked) return
  hooked = true
  // Links leave the frame for a new tab, without a handle back to the console.
  DOMPurify.addHook('afterSanitizeAttributes', (node) => {
    if (node.tagName === 'A' && node.hasAttribute('href')) {
      node.setAttribute('target', '_blank')
      node.setAttribute('rel', 'noopener noreferrer')
    }
  })
}

/**
 * @param {string | null | undefined} html
 * @returns {HTMLElement}
 */
export function sanitizeMailHtml(html) {
  installHooks()
  // A whole document always comes back as its <html> element.
  return /** @type {HTMLElement} */ (
    DOMPurify.sanitize(String(html ?? ''), {
      WHOLE_DOCUMENT: true,
      RETURN_DOM: true,
      FORBID_TAGS: ['base', 'meta', 'link', 'iframe', 'frame', 'frameset', 'object', 'embed'],
    })
  )
}

// Whether showing the message would load anything from elsewhere (images, styles, fonts).
/** @param {string} html */
export function hasRemoteContent(html) {
  const root = sanitizeMailHtml(html)
  return [root, ...root.querySelectorAll('*')].some(loadsRemotely)
}

// The content ids that the message's images name by cid: addresses, each once.
/** @param {string} html */
export function referencedContentIds(html) {
  const root = sanitizeMailHtml(html)
  const ids = [...root.querySelectorAll('img[src]')].map((img) => img.getAttribute('src')).filter(isCidSource).map(contentIdOf)
  return [...new Set(ids)]
}

/**
 * The whole document given to the frame's srcdoc.
 * @param {string} html
 * @param {{ inlineImages?: Map<string, string>, remoteAllowed?: boolean }} [options]
 *   inlineImages: content id → the address to show it from; remoteAllowed: drop the block.
 */
export function mailFrameDocument(html, { inlineImages = new Map(), remoteAllowed = false } = {}) {
  const root = sanitizeMailHtml(html)
  const doc = root.ownerDocument
  for (const img of root.querySelectorAll('img[src]')) {
    const source = img.getAttribute('src')
    if (!isCidSource(source)) continue
    const address = inlineImages.get(contentIdOf(source))
    if (address) img.setAttribute('src', address)
  }
  let head = root.querySelector('head')
  if (!head) {
    head = doc.createElement('head')
    root.insertBefore(head, root.firstChild)
  }
  const policy = doc.createElement('meta')
  policy.setAttribute('http-equiv', 'Content-Security-Policy')
  policy.setAttribute('content', framePolicy(remoteAllowed))
  const charset = doc.createElement('meta')
  charset.setAttribute('charset', 'utf-8')
  const base = doc.createElement('base')
  base.setAttribute('target', '_blank')
  const style = doc.createElement('style')
  style.textContent = FRAME_STYLE
  // Ours come first so that the message's own styles may still restyle its content.
  head.insertBefore(style, head.firstChild)
  head.insertBefore(base, head.firstChild)
  head.insertBefore(policy, head.firstChild)
  head.insertBefore(charset, head.firstChild)
  return '<!DOCTYPE html>' + root.outerHTML
}
