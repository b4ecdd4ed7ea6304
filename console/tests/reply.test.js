// @vitest-environment jsdom
import { describe, expect, it } from 'vitest'
import { bareAddress, composeFrom, formatSize, prefixedSubject } from '../src/lib/reply.js'

const original = {
  uid: 42,
  from: 'Alice Example <alice@example.org>',
  to: ['Me <ME@example.com>', 'Bob <bob@example.org>', 'alice@example.org'],
  cc: ['Carol <carol@example.org>', 'me@example.com', 'bob@example.org'],
  reply_to: [],
  date: '2025-01-05T15:07:00Z',
  subject: 'Plans',
  text_body: 'Line one\n\nLine three',
  html_body: '',
}
const context = { folder: 'Work/2025', ownAddress: 'me@example.com' }

describe('answers to a message', () => {
  it.each([
    ['reply', original, { to: 'alice@example.org', cc: '' }],
    // Reply-To wins over From.
    ['reply', { ...original, reply_to: ['List <list@example.org>'] }, { to: 'list@example.org', cc: '' }],
    // Everyone once, without the account's own address in any letter case.
    ['reply-all', original, { to: 'alice@example.org, bob@example.org', cc: 'carol@example.org' }],
    ['reply-all', { ...original, cc: [] }, { to: 'alice@example.org, bob@example.org', cc: '' }],
  ])('%s to %j goes to %j', (kind, message, recipients) => {
    const draft = composeFrom(kind, message, context)
    expect({ to: draft.to, cc: draft.cc }).toEqual(recipients)
    expect(draft.reply_to_uid).toBe(42)
    expect(draft.reply_folder).toBe('Work/2025')
  })

  it('quotes the original under a line naming its sender', () => {
    const draft = composeFrom('reply', original, context)
    expect(draft.body).toMatch(/^\n\nOn Jan 5, 2025, .+, Alice Example <alice@example.org> wrote:\n> Line one\n>\n> Line three\n$/)
  })

  it('quotes the text of an HTML-only message', () => {
    const draft = composeFrom('reply', { ...original, text_body: '', html_body: '<style>p{}</style><p>Only <b>HTML</b></p>' }, context)
    expect(draft.body).toMatch(/> Only HTML\n$/)
  })

  it('a forward names the original and is no reply', () => {
    const draft = composeFrom('forward', original, context)
    expect(draft.to).toBe('')
    expect(draft.reply_to_uid).toBeUndefined()
    expect(draft.subject).toBe('Fwd: Plans')
    expect(draft.body).toContain('---------- Forwarded message ----------\nFrom: Alice Example <alice@example.org>\n')
    expect(draft.body).toContain('\nTo: Me <ME@example.com>, Bob <bob@example.org>, alice@example.org\nCc: Carol')
    expect(draft.body.endsWith('\n\nLine one\n\nLine three')).toBe(true)
  })

  it.each([
    ['Re: ', 'Plans', 'Re: Plans'],
    ['Re: ', 'Re: Plans', 'Re: Plans'],
    ['Re: ', 'RE:Plans', 'RE:Plans'],
    ['Re: ', 'Fwd: Plans', 'Re: Fwd: Plans'],
    ['Re: ', '', 'Re: '],
    ['Fwd: ', 'Plans', 'Fwd: Plans'],
    ['Fwd: ', 'FW: Plans', 'FW: Plans'],
    ['Fwd: ', 'fwd: Plans', 'fwd: Plans'],
    ['Fwd: ', 'Re: Plans', 'Fwd: Re: Plans'],
  ])('%j before %j is %j', (prefix, subject, expected) => {
    expect(prefixedSubject(prefix, subject)).toBe(expected)
  })

  it.each([
    ['Alice <alice@example.org>', 'alice@example.org'],
    ['"Doe, John" <john@example.org>', 'john@example.org'],
    ['  plain@example.org ', 'plain@example.org'],
    ['', ''],
  ])('the address of %j is %j', (text, address) => {
    expect(bareAddress(text)).toBe(address)
  })
})

describe('sizes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10 * 1024 * 1024, '10.0 MB'],
    [3 * 1024 ** 3, '3.0 GB'],
    [undefined, '0 B'],
  ])('%j bytes read %j', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text)
  })
})
