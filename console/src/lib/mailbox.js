// Paging and view rules of the mailbox page.
export const MAILBOX_PAGE_SIZE = 20

/** @param {number} total */
export const pageCount = (total) => Math.ceil(total / MAILBOX_PAGE_SIZE)

// "21-40 of 57"
/** @param {number} page @param {number} total */
export function rangeText(page, total) {
  const first = (page - 1) * MAILBOX_PAGE_SIZE + 1
  const last = Math.min(page * MAILBOX_PAGE_SIZE, total)
  return `${first}-${last} of ${total}`
}

export const VIEW_MODES = [
  { mode: 'preview', label: 'Preview' },
  { mode: 'html', label: 'HTML Code' },
  { mode: 'text', label: 'Plain Text' },
]

// What the message panel shows: 'rendered' | 'text' | 'source' | 'plain' | 'empty'.
/**
 * @param {{ html_body?: string, text_body?: string } | null | undefined} message
 * @param {string} mode
 */
export function panelContent(message, mode) {
  const html = message?.html_body
  const text = message?.text_body
  if (mode === 'preview' && html) return 'rendered'
  if (mode === 'preview' && text) return 'text'
  if (mode === 'html' && html) return 'source'
  if (mode === 'text' && text) return 'plain'
  return 'empty'
}
