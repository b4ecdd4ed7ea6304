// The calls-per-day chart of an extension token: one column a day over the server's days,
// accepted calls stacked under refused ones, scaled to the busiest day of that token.

/**
 * @typedef {object} UsageDay
 * @property {string} day YYYY-MM-DD
 * @property {number} ok
 * @property {number} refused
 * @property {number} okShare the accepted calls' height, 0 to 1 of the chart
 * @property {number} refusedShare the refused calls' height, 0 to 1 of the chart
 */

/** @param {unknown} value */
const count = (value) => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0)

/**
 * @param {string[]} days oldest first
 * @param {{ ok?: number[], refused?: number[] } | undefined} counts the token's counts, lined up with `days`
 *   (absent for a token without calls)
 * @returns {{ days: UsageDay[], ok: number, refused: number }}
 */
export function usageChart(days, counts) {
  const rows = days.map((day, index) => ({ day, ok: count(counts?.ok?.[index]), refused: count(counts?.refused?.[index]) }))
  const busiest = Math.max(0, ...rows.map((row) => row.ok + row.refused))
  return {
    days: rows.map((row) => ({
      ...row,
      okShare: busiest ? row.ok / busiest : 0,
      refusedShare: busiest ? row.refused / busiest : 0,
    })),
    ok: rows.reduce((sum, row) => sum + row.ok, 0),
    refused: rows.reduce((sum, row) => sum + row.refused, 0),
  }
}

/**
 * The chart in one sentence, for those who do not see it.
 * @param {{ days: UsageDay[], ok: number, refused: number }} chart
 */
export function usageSummary(chart) {
  const calls = (n) => `${n} ${n === 1 ? 'call' : 'calls'}`
  return `${calls(chart.ok)} accepted and ${calls(chart.refused)} refused in the last ${chart.days.length} days`
}

// "2026-12-18" as "Dec 18", read as a calendar day (no time zone shift).
/** @param {string} day */
export function shortDay(day) {
  const [year, month, date] = day.split('-').map(Number)
  if (!year || !month || !date) return day
  return new Date(year, month - 1, date).toLocaleDateString('en-US', { month: 'short', day: 'numeric' })
}
