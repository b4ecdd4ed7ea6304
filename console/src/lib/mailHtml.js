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

const FRAME_POLICY = "script-src 'none'; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'"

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

export function sanitizeMailHtml(html) {
  installHooks()
  return DOMPurify.sanitize(String(html ?? ''), {
    WHOLE_DOCUMENT: true,
    RETURN_DOM: true,
    FORBID_TAGS: ['base', 'meta', 'link', 'iframe', 'frame', 'frameset', 'object', 'embed'],
  })
}

// The whole document given to the frame's srcdoc.
export function mailFrameDocument(html) {
  const root = sanitizeMailHtml(html)
  const doc = root.ownerDocument
  let head = root.querySelector('head')
  if (!head) {
    head = doc.createElement('head')
    root.insertBefore(head, root.firstChild)
  }
  const policy = doc.createElement('meta')
  policy.setAttribute('http-equiv', 'Content-Security-Policy')
  policy.setAttribute('content', FRAME_POLICY)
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
