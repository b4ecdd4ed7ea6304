// Date texts of the console, in the browser's time zone, US English, 12-hour clock.

/** @param {Date} a @param {Date} b */
function sameCalendarDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate()
}

// Mailbox list: the time for today's messages, month and day for the rest of this year, and
// the year too for older ones.
/** @param {string} value @param {Date} [now] */
export function formatListDate(value, now = new Date()) {
  const date = new Date(value)
  if (!Number.isNaN(date.getTime()) && sameCalendarDay(date, now)) {
    return date.toLocaleTimeString('en-US', { hour: '2-digit', minute: '2-digit', hour12: true })
  }
  const thisYear = Number.isNaN(date.getTime()) || date.getFullYear() === now.getFullYear()
  return date.toLocaleDateString('en-US', thisYear ? { month: 'short', day: 'numeric' } : { month: 'short', day: 'numeric', year: 'numeric' })
}

/** @type {Intl.DateTimeFormatOptions} */
const dateAndTime = { month: 'short', day: 'numeric', year: 'numeric', hour: '2-digit', minute: '2-digit', hour12: true }

// Message panel: Jan 5, 2025, 03:07 PM
/** @param {string} value */
export function formatPanelDate(value) {
  return new Date(value).toLocaleString('en-US', dateAndTime)
}

// Audit log: Jan 5, 2025, 03:07:09 PM
/** @param {string} value */
export function formatLogTime(value) {
  return new Date(value).toLocaleString('en-US', { ...dateAndTime, second: '2-digit' })
}
