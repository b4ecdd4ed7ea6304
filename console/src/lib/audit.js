// Figures and texts of the audit log page.

export function auditFigures(logs) {
  let success = 0
  let errors = 0
  const extensions = new Set()
  for (const log of logs) {
    const status = log.response_status
    if (status >= 200 && status < 300) success++
    if (status >= 400) errors++
    if (log.extension_id) extensions.add(log.extension_id)
  }
  return { success, errors, extensions: extensions.size }
}

// 'green' | 'yellow' | 'red'
export function statusColour(status) {
  if (status >= 200 && status < 300) return 'green'
  if (status >= 400 && status < 500) return 'yellow'
  return 'red'
}

export function formatRequestBody(body) {
  if (!body) return '-'
  try {
    return JSON.stringify(JSON.parse(body), null, 2)
  } catch {
    return body
  }
}

export function pagingText(page, pageCount, total) {
  return `Page ${page} of ${pageCount} (${total} total)`
}
