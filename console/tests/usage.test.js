import { describe, expect, it } from 'vitest'
import { shortDay, usageChart, usageSummary } from '../src/lib/usage.js'

const days = ['2026-12-16', '2026-12-17', '2026-12-18']

describe('token usage chart', () => {
  it('scales every day to the busiest one, refused calls stacked on accepted ones', () => {
    const chart = usageChart(days, { ok: [1, 6, 0], refused: [1, 2, 4] })
    expect(chart.days).toEqual([
      { day: '2026-12-16', ok: 1, refused: 1, okShare: 1 / 8, refusedShare: 1 / 8 },
      { day: '2026-12-17', ok: 6, refused: 2, okShare: 6 / 8, refusedShare: 2 / 8 },
      { day: '2026-12-18', ok: 0, refused: 4, okShare: 0, refusedShare: 4 / 8 },
    ])
    expect([chart.ok, chart.refused]).toEqual([7, 7])
    expect(usageSummary(chart)).toBe('7 calls accepted and 7 calls refused in the last 3 days')
  })

  it.each([
    ['a token without calls', undefined],
    ['lists of zeros', { ok: [0, 0, 0], refused: [0, 0, 0] }],
    // Short, missing or odd counts read as none, so the chart never draws NaN.
    ['short or broken lists', { ok: [0], refused: [null, -2, 'x'] }],
  ])('%s: every day empty, nothing divided by zero', (_, counts) => {
    const chart = usageChart(days, /** @type {any} */ (counts))
    expect(chart.days.map((d) => [d.ok, d.refused, d.okShare, d.refusedShare])).toEqual([
      [0, 0, 0, 0],
      [0, 0, 0, 0],
      [0, 0, 0, 0],
    ])
    expect(usageSummary(chart)).toBe('0 calls accepted and 0 calls refused in the last 3 days')
  })

  it('one call is a call', () => {
    expect(usageSummary(usageChart(days, { ok: [0, 0, 1], refused: [0, 1, 0] }))).toBe('1 call accepted and 1 call refused in the last 3 days')
  })

  it.each([
    ['2026-12-18', 'Dec 18'],
    ['2027-01-01', 'Jan 1'],
    ['not a day', 'not a day'],
  ])('the day %s reads %s', (day, text) => {
    expect(shortDay(day)).toBe(text)
  })
})
