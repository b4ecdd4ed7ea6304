import { describe, expect, it } from 'vitest'
import { accountsText, emptyTokenForm, expiryInstant, fieldOfError, formProblems, tokenRequest } from '../src/lib/tokens.js'

const form = (changes = {}) => ({ ...emptyTokenForm(), name: ' Notifier ', extensionId: ' ext-1 ', ...changes })

describe('extension token form', () => {
  it.each([
    ['every account, no expiry', {}, { scopes: ['read'], accounts: 'all', expires_at: null }],
    [
      'chosen accounts, scopes in their order whatever the ticking order',
      { scopes: ['modify', 'read'], accountsMode: 'chosen', accountIds: [4, 2] },
      { scopes: ['read', 'modify'], accounts: [4, 2], expires_at: null },
    ],
    // Accounts ticked before "All accounts" was chosen again are not sent.
    ['all again after choosing', { accountsMode: 'all', accountIds: [4] }, { scopes: ['read'], accounts: 'all', expires_at: null }],
    [
      'an expiry day: the start of that day here',
      { expiry: 'date', expiryDate: '2027-03-01' },
      { scopes: ['read'], accounts: 'all', expires_at: new Date(2027, 2, 1).toISOString() },
    ],
    // A day typed and then "Never" chosen does not expire.
    ['never after a day was typed', { expiry: 'never', expiryDate: '2027-03-01' }, { scopes: ['read'], accounts: 'all', expires_at: null }],
  ])('%s', (_, changes, expected) => {
    expect(tokenRequest(form(changes))).toEqual({ name: 'Notifier', extension_id: 'ext-1', ...expected })
  })

  it('the expiry is RFC 3339 text the server can read', () => {
    expect(expiryInstant('2027-03-01')).toMatch(/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z$/)
  })

  it.each([
    ['a complete form', {}, {}],
    ['blank name and id', { name: '  ', extensionId: '' }, { name: 'Give the token a name', extension_id: 'Enter the extension’s id' }],
    ['no scope', { scopes: [] }, { scopes: 'Choose at least one scope' }],
    ['chosen accounts, none ticked', { accountsMode: 'chosen', accountIds: [] }, { accounts: 'Choose at least one account' }],
    ['an expiry without its day', { expiry: 'date', expiryDate: '' }, { expires_at: 'Choose the day it expires' }],
  ])('%s: %j', (_, changes, problems) => {
    expect(formProblems(form(changes))).toEqual(problems)
  })

  it.each([
    ['name is required', 'name'],
    ['extension_id is required', 'extension_id'],
    ['scopes: unknown scope "admin"', 'scopes'],
    ['accounts: no account with id 9', 'accounts'],
    ['account 9 not found', 'accounts'],
    ['expires_at must be in the future', 'expires_at'],
    ['invalid expiry date', 'expires_at'],
    // A text that names two fields is about the one it names first.
    ['extension_id must not be longer than the name', 'extension_id'],
    ['a token named "Notifier" exists already', ''],
    ['database is locked', ''],
  ])('the refusal %j is about %j', (text, field) => {
    expect(fieldOfError(text)).toBe(field)
  })

  it.each([
    ['all', 'All accounts'],
    [[2, 9], 'Home, account #9'],
    [[], 'No accounts'],
  ])('accounts %j read %j', (accounts, text) => {
    expect(accountsText(/** @type {any} */ (accounts), [{ id: 2, name: 'Home' }, { id: 3, name: 'Work' }])).toBe(text)
  })
})
