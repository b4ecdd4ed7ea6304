import { describe, expect, it } from 'vitest'
import { pageCount, panelContent, rangeText } from '../src/lib/mailbox.js'

describe('mailbox paging', () => {
  it.each([
    [1, 57, '1-20 of 57'],
    [2, 57, '21-40 of 57'],
    [3, 57, '41-57 of 57'],
    [1, 21, '1-20 of 21'],
    [2, 40, '21-40 of 40'],
  ])('page %i of %i messages reads %s', (page, total, text) => {
    expect(rangeText(page, total)).toBe(text)
  })

  it.each([
    [0, 0],
    [20, 1],
    [21, 2],
    [57, 3],
  ])('%i messages make %i pages', (total, pages) => {
    expect(pageCount(total)).toBe(pages)
  })
})

describe('message panel content', () => {
  const both = { html_body: '<p>x</p>', text_body: 'x' }
  const htmlOnly = { html_body: '<p>x</p>' }
  const textOnly = { text_body: 'x' }
  const none = { html_body: '', text_body: '' }

  it.each([
    [both, 'preview', 'rendered'],
    [both, 'html', 'source'],
    [both, 'text', 'plain'],
    [htmlOnly, 'preview', 'rendered'],
    [htmlOnly, 'text', 'empty'],
    [textOnly, 'preview', 'text'],
    [textOnly, 'html', 'empty'],
    [textOnly, 'text', 'plain'],
    [none, 'preview', 'empty'],
    [{}, 'preview', 'empty'],
    [null, 'preview', 'empty'],
  ])('%j in %s shows %s', (message, mode, shown) => {
    expect(panelContent(message, mode)).toBe(shown)
  })
})
