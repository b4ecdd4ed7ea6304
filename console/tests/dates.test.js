import { describe, expect, it } from 'vitest'
import { formatListDate, formatLogTime, formatPanelDate } from '../src/lib/dates.js'

// Dates are built from local components so the cases hold in every time zone.
const local = (...parts) => new Date(...parts)

describe('mailbox list date', () => {
  const now = local(2025, 2, 3, 18, 0, 0) // Mar 3, 2025, 6 PM local

  it.each([
    ['earlier today', local(2025, 2, 3, 9, 41), '09:41 AM'],
    ['this afternoon', local(2025, 2, 3, 15, 7), '03:07 PM'],
    ['just after midnight', local(2025, 2, 3, 0, 5), '12:05 AM'],
    ['yesterday', local(2025, 2, 2, 23, 59), 'Mar 2'],
    ['a year ago today', local(2024, 2, 3, 10, 0), 'Mar 3, 2024'],
    ['last January', local(2025, 0, 5, 10, 0), 'Jan 5'],
    ['last New Year’s Eve', local(2024, 11, 31, 23, 59), 'Dec 31, 2024'],
    ['a future year', local(2026, 0, 1, 0, 0), 'Jan 1, 2026'],
  ])('%s', (_, date, expected) => {
    expect(formatListDate(date.toISOString(), now)).toBe(expected)
  })

  it('shows the browser text for a date it cannot parse', () => {
    expect(formatListDate('not a date', now)).toBe('Invalid Date')
  })
})

describe('panel and audit log dates', () => {
  it.each([
    [local(2025, 0, 5, 15, 7, 9), 'Jan 5, 2025, 03:07 PM', 'Jan 5, 2025, 03:07:09 PM'],
    [local(2024, 11, 31, 0, 0, 1), 'Dec 31, 2024, 12:00 AM', 'Dec 31, 2024, 12:00:01 AM'],
    [local(2025, 6, 4, 12, 30, 59), 'Jul 4, 2025, 12:30 PM', 'Jul 4, 2025, 12:30:59 PM'],
  ])('%s', (date, panel, log) => {
    expect(formatPanelDate(date.toISOString())).toBe(panel)
    expect(formatLogTime(date.toISOString())).toBe(log)
  })

  it('reads RFC 3339 texts with an offset and converts them to local time', () => {
    const text = '2025-01-31T18:05:09.5218+01:00'
    const expected = new Date(Date.UTC(2025, 0, 31, 17, 5, 9))
    expect(formatLogTime(text)).toBe(formatLogTime(expected.toISOString()))
  })

  it.each([formatPanelDate, formatLogTime])('an unparsable date shows Invalid Date', (format) => {
    expect(format('garbage')).toBe('Invalid Date')
  })
})
