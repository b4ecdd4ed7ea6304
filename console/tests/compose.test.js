import { describe, expect, it } from 'vitest'
import { checkComposeForm, isPlausibleAddress, sendFailureText } from '../src/lib/compose.js'
import { ApiError } from '../src/api/client.js'

const good = { account_id: '1', to: 'bob@example.com', subject: 'Hi', body: 'Hello', html: false }

describe('compose checks', () => {
  it.each([
    [{ account_id: '' }, 'Please select an account'],
    [{ account_id: '', to: '' }, 'Please select an account'],
    [{ to: '' }, 'Please enter a recipient'],
    [{ to: '', subject: '' }, 'Please enter a recipient'],
    [{ to: 'alice@example.com, bob' }, 'Invalid email address: bob'],
    [{ to: 'Alice <alice@example.com>' }, 'Invalid email address: Alice <alice@example.com>'],
    [{ to: 'alice@localhost' }, 'Invalid email address: alice@localhost'],
    [{ to: 'a b@example.com' }, 'Invalid email address: a b@example.com'],
    [{ subject: '' }, 'Please enter a subject'],
    [{ body: '' }, 'Please enter the email body'],
    [{ to: 'alice@example.com, bob@mail.example.co.uk' }, null],
    [{ to: ' , ,, ' }, null],
    [{ to: 'alice@example.com,,' }, null],
    [{}, null],
    // Cc and Bcc are checked like To, after it; they may stay empty.
    [{ cc: 'carol@example.com, dave' }, 'Invalid email address: dave'],
    [{ bcc: 'eve@' }, 'Invalid email address: eve@'],
    [{ to: 'x', cc: 'y' }, 'Invalid email address: x'],
    [{ cc: 'carol@example.com', bcc: ' , ' }, null],
    [{ cc: undefined, bcc: undefined }, null],
  ])('%j → %j', (changes, expected) => {
    expect(checkComposeForm({ ...good, ...changes })).toBe(expected)
  })

  it.each([
    ['a@b.c', true],
    ['a@b.c.d', true],
    ['a@b', false],
    ['a@@b.c', false],
    ['@b.c', false],
    ['a@.c', false],
    ['a@..c', true], // a full stop is itself one of the characters before the last full stop
    ['a@b.', false],
  ])('plausible(%j) is %s', (text, expected) => {
    expect(isPlausibleAddress(text)).toBe(expected)
  })
})

describe('send failure text', () => {
  it.each([
    [new ApiError('x', 400, { error: 'SMTP not configured for this account' }), 'SMTP not configured for this account'],
    [new ApiError('x', 500, { error: '' }), 'Failed to send email'],
    [new ApiError('x', 500, undefined), 'Failed to send email'],
    [new ApiError('x', 0, undefined), 'Failed to send email'],
    [new Error('other'), 'Failed to send email'],
  ])('%#', (error, expected) => {
    expect(sendFailureText(error)).toBe(expected)
  })
})
