// Extension tokens on the console: the form's request, its checks, and how a token reads in the list.

/** @typedef {import('../api/types.js').TokenScope} TokenScope */
/** @typedef {import('../api/types.js').ExtensionToken} ExtensionToken */
/** @typedef {import('../api/types.js').ExtensionTokenRequest} ExtensionTokenRequest */

/** @type {Array<{ value: TokenScope, label: string }>} */
export const SCOPES = [
  { value: 'read', label: 'Read mail' },
  { value: 'send', label: 'Send mail' },
  { value: 'modify', label: 'Change mail (flags, delete)' },
]

// The fields of the form, as the server names them in its error texts.
export const TOKEN_FIELDS = /** @type {const} */ (['name', 'extension_id', 'scopes', 'accounts', 'expires_at'])
/** @typedef {typeof TOKEN_FIELDS[number]} TokenField */

/**
 * @typedef {object} TokenForm
 * @property {string} name
 * @property {string} extensionId
 * @property {TokenScope[]} scopes
 * @property {'all' | 'chosen'} accountsMode
 * @property {number[]} accountIds
 * @property {'never' | 'date'} expiry
 * @property {string} expiryDate YYYY-MM-DD from the date input
 */

/** @returns {TokenForm} */
export function emptyTokenForm() {
  return { name: '', extensionId: '', scopes: ['read'], accountsMode: 'all', accountIds: [], expiry: 'never', expiryDate: '' }
}

/**
 * The start of the chosen day in the browser's time zone, as RFC 3339: the token stops working
 * when that day begins.
 * @param {string} date YYYY-MM-DD
 */
export function expiryInstant(date) {
  const [year, month, day] = date.split('-').map(Number)
  return new Date(year, month - 1, day).toISOString()
}

/**
 * What the form asks the server for.
 * @param {TokenForm} form
 * @returns {ExtensionTokenRequest}
 */
export function tokenRequest(form) {
  return {
    name: form.name.trim(),
    extension_id: form.extensionId.trim(),
    // In the order the server lists them, whatever order they were ticked in.
    scopes: SCOPES.map((scope) => scope.value).filter((value) => form.scopes.includes(value)),
    accounts: form.accountsMode === 'all' ? 'all' : [...form.accountIds],
    expires_at: form.expiry === 'date' ? expiryInstant(form.expiryDate) : null,
  }
}

/**
 * What the form lacks before it is worth sending, by field; the server checks the rest.
 * @param {TokenForm} form
 * @returns {Partial<Record<TokenField, string>>}
 */
export function formProblems(form) {
  /** @type {Partial<Record<TokenField, string>>} */
  const problems = {}
  if (!form.name.trim()) problems.name = 'Give the token a name'
  if (!form.extensionId.trim()) problems.extension_id = 'Enter the extension’s id'
  if (form.scopes.length === 0) problems.scopes = 'Choose at least one scope'
  if (form.accountsMode === 'chosen' && form.accountIds.length === 0) problems.accounts = 'Choose at least one account'
  if (form.expiry === 'date' && !/^\d{4}-\d{2}-\d{2}$/.test(form.expiryDate)) problems.expires_at = 'Choose the day it expires'
  return problems
}

// How the server's texts name each field (as its JSON key, or in words).
/** @type {Array<[TokenField, RegExp]>} */
const FIELD_WORDS = [
  ['extension_id', /\bextension[_ ]id\b/i],
  ['expires_at', /\bexpires_at\b|\bexpir(y|es|ation)\b/i],
  ['scopes', /\bscopes?\b/i],
  ['accounts', /\baccounts?\b/i],
  ['name', /\bname\b/i],
]

/**
 * The field a refusal of the server is about: the field its text names first, or '' for a
 * refusal of the whole request.
 * @param {string} text
 * @returns {TokenField | ''}
 */
export function fieldOfError(text) {
  let found = /** @type {TokenField | ''} */ ('')
  let at = Infinity
  for (const [field, words] of FIELD_WORDS) {
    const match = words.exec(text)
    if (match && match.index < at) {
      found = field
      at = match.index
    }
  }
  return found
}

/**
 * A token's accounts by their names; an account since deleted shows its id.
 * @param {ExtensionToken['accounts']} accounts
 * @param {Array<{ id: number, name: string }>} known
 */
export function accountsText(accounts, known) {
  if (accounts === 'all') return 'All accounts'
  if (accounts.length === 0) return 'No accounts'
  const names = new Map(known.map((account) => [account.id, account.name]))
  return accounts.map((id) => names.get(id) ?? `account #${id}`).join(', ')
}
