import { describe, expect, it } from 'vitest'
import { auditFigures, formatRequestBody, pagingText, statusColour } from '../src/lib/audit.js'

const row = (response_status, extension_id = '') => ({ response_status, extension_id })

describe('audit figures of the page shown', () => {
  it.each([
    ['an empty page', [], { success: 0, errors: 0, extensions: 0 }],
    ['2xx are successes', [row(200), row(201), row(299)], { success: 3, errors: 0, extensions: 0 }],
    ['4xx and 5xx are errors', [row(400), row(404), row(500), row(503)], { success: 0, errors: 4, extensions: 0 }],
    ['3xx and 1xx count as neither', [row(302), row(101), row(399)], { success: 0, errors: 0, extensions: 0 }],
    [
      'distinct non-empty extension ids',
      [row(200, 'ext-a'), row(401, 'ext-a'), row(200, 'ext-b'), row(200, '')],
      { success: 3, errors: 1, extensions: 2 },
    ],
  ])('%s', (_, logs, expected) => {
    expect(auditFigures(logs)).toEqual(expected)
  })
})

describe('status colours', () => {
  it.each([
    [200, 'green'],
    [299, 'green'],
    [302, 'red'],
    [400, 'yellow'],
    [404, 'yellow'],
    [499, 'yellow'],
    [500, 'red'],
    [503, 'red'],
    [100, 'red'],
  ])('%i is %s', (status, colour) => {
    expect(statusColour(status)).toBe(colour)
  })
})

describe('request body', () => {
  it.each([
    ['{"to":"a@b.c","subject":"x"}', '{\n  "to": "a@b.c",\n  "subject": "x"\n}'],
    ['[1,2]', '[\n  1,\n  2\n]'],
    ['"text"', '"text"'],
    ['not json {', 'not json {'],
    ['', '-'],
  ])('%j', (body, shown) => {
    expect(formatRequestBody(body)).toBe(shown)
  })
})

it('paging footer text', () => {
  expect(pagingText(2, 3, 120)).toBe('Page 2 of 3 (120 total)')
})
