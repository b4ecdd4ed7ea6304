// What a reply, a reply to all and a forward put into the compose form.
import { formatPanelDate } from './dates.js'

// The bare address of "Name <a@b>" or "a@b".
/** @param {string | null | undefined} text */
export function bareAddress(text) {
  const angled = /<([^<>]*)>\s*$/.exec(String(text ?? ''))
  return (angled ? angled[1] : String(text ?? '')).trim()
}

/** @param {string} a @param {string} b */
const sameAddress = (a, b) => bareAddress(a).toLowerCase() === bareAddress(b).toLowerCase()

// "Re: " or "Fwd: " in front, once: an answer to "Re: x" stays "Re: x".
/** @param {'Re: ' | 'Fwd: '} prefix @param {string | null | undefined} subject */
export function prefixedSubject(prefix, subject) {
  const text = String(subject ?? '').trim()
  const already = prefix === 'Re: ' ? /^re\s*:/i : /^(fwd?|fw)\s*:/i
  return already.test(text) ? text : prefix + text
}

// Distinct bare addresses, without `excluded` ones, in their order.
/** @param {string[]} texts @param {string[]} excluded */
function addressList(texts, excluded) {
  /** @type {string[]} */
  const result = []
  for (const text of texts) {
    const address = bareAddress(text)
    if (address === '' || excluded.some((e) => sameAddress(e, address)) || result.some((r) => sameAddress(r, address))) continue
    result.push(address)
  }
  return result
}

// The text of the message the answer quotes: its text body, or its HTML as text.
/** @param {{ text_body?: string, html_body?: string }} message */
export function messageText(message) {
  if (message.text_body) return message.text_body
  if (!message.html_body) return ''
  const doc = new DOMParser().parseFromString(message.html_body, 'text/html')
  doc.querySelectorAll('script, style').forEach((el) => el.remove())
  return (doc.body?.innerText ?? doc.body?.textContent ?? '').trim()
}

/** @param {string} text */
const quoted = (text) =>
  text
    .replace(/\r\n/g, '\n')
    .split('\n')
    .map((line) => (line === '' ? '>' : '> ' + line))
    .join('\n')

/**
 * @param {'reply' | 'reply-all' | 'forward'} kind
 * @param {import('../api/types.js').FullMessage} message the whole message as the server gives it
 * @param {{ folder: string, ownAddress: string }} context
 * @returns {{ to: string, cc: string, subject: string, body: string, reply_to_uid?: number, reply_folder?: string }}
 */
export function composeFrom(kind, message, { folder, ownAddress }) {
  const text = messageText(message)
  if (kind === 'forward') {
    const header = [
      '---------- Forwarded message ----------',
      `From: ${message.from}`,
      `Date: ${formatPanelDate(message.date)}`,
      `Subject: ${message.subject ?? ''}`,
      `To: ${(message.to ?? []).join(', ')}`,
    ]
    if ((message.cc ?? []).length > 0) header.push(`Cc: ${message.cc.join(', ')}`)
    return { to: '', cc: '', subject: prefixedSubject('Fwd: ', message.subject), body: `\n\n${header.join('\n')}\n\n${text}` }
  }
  const replyTo = (message.reply_to ?? []).length > 0 ? message.reply_to : [message.from]
  const to = addressList(replyTo, [])
  /** @type {string[]} */
  let cc = []
  if (kind === 'reply-all') {
    to.push(...addressList(message.to ?? [], [ownAddress, ...to]))
    cc = addressList(message.cc ?? [], [ownAddress, ...to])
  }
  const intro = `On ${formatPanelDate(message.date)}, ${message.from} wrote:`
  return {
    to: to.join(', '),
    cc: cc.join(', '),
    subject: prefixedSubject('Re: ', message.subject),
    body: `\n\n${intro}\n${quoted(text)}\n`,
    reply_to_uid: message.uid,
    reply_folder: folder,
  }
}

// 512 B, 1.5 KB, 10.0 MB
/** @param {number | string | null | undefined} bytes */
export function formatSize(bytes) {
  const value = Number(bytes) || 0
  if (value < 1024) return `${value} B`
  const units = ['KB', 'MB', 'GB']
  let size = value / 1024
  let unit = 0
  while (size >= 1024 && unit < units.length - 1) {
    size /= 1024
    unit++
  }
  return `${size.toFixed(1)} ${units[unit]}`
}
