// JSON client for the console API (/server) and the status endpoint (/api).
// A call resolves with the parsed body on a 2xx answer and rejects with an ApiError otherwise.
// The shapes it sends and takes are in types.js.

/** @typedef {import('./types.js').MailAccount} MailAccount */
/** @typedef {import('./types.js').SendOptions} SendOptions */
/** @typedef {import('./types.js').AccountForm} AccountForm */
/** @typedef {import('./types.js').TestProtocol} TestProtocol */
/** @typedef {import('./types.js').TestResult} TestResult */
/** @typedef {import('./types.js').OutgoingMessage} OutgoingMessage */
/** @typedef {import('./types.js').Folder} Folder */
/** @typedef {import('./types.js').MessageSummary} MessageSummary */
/** @typedef {import('./types.js').MessagePage} MessagePage */
/** @typedef {import('./types.js').FullMessage} FullMessage */
/** @typedef {import('./types.js').FlagChanges} FlagChanges */
/** @typedef {import('./types.js').ApiSettings} ApiSettings */
/** @typedef {import('./types.js').AuditLogPage} AuditLogPage */
/** @typedef {import('./types.js').ConsoleSession} ConsoleSession */
/** @typedef {import('./types.js').SignOutResult} SignOutResult */
/** @typedef {import('./types.js').ExtensionToken} ExtensionToken */
/** @typedef {import('./types.js').CreatedExtensionToken} CreatedExtensionToken */
/** @typedef {import('./types.js').ExtensionTokenRequest} ExtensionTokenRequest */
/** @typedef {import('./types.js').TokenUsage} TokenUsage */
/** @typedef {import('./types.js').ServerStatus} ServerStatus */
/** @typedef {import('./types.js').OAuthProvider} OAuthProvider */
/** @typedef {import('./types.js').OAuthProviderSettings} OAuthProviderSettings */
/** @typedef {import('./types.js').OAuthStartRequest} OAuthStartRequest */
/** @typedef {import('./types.js').OAuthStart} OAuthStart */
/** @typedef {import('./types.js').OAuthFlow} OAuthFlow */
/** @typedef {import('./types.js').OAuthAccount} OAuthAccount */

import { consoleLockedText, reportConsoleLocked } from './consoleLock.js'

export class ApiError extends Error {
  /**
   * @param {string} message
   * @param {number} status 0 when no answer came
   * @param {any} data the parsed error body, or undefined
   */
  constructor(message, status, data) {
    super(message)
    this.name = 'ApiError'
    this.status = status
    this.data = data
  }
}

/** @param {Response} response */
async function parseBody(response) {
  const text = await response.text()
  if (!text) return undefined
  try {
    return JSON.parse(text)
  } catch {
    return undefined
  }
}

/** @typedef {(input: string, init: RequestInit) => Promise<Response>} FetchLike */

/**
 * @param {string} basePath
 * @param {FetchLike} [fetchImpl]
 * @param {(failure: ApiError) => void} [onFailure] told of every failed call before it is thrown
 */
export function createClient(basePath, fetchImpl = (...args) => globalThis.fetch(...args), onFailure = () => {}) {
  /**
   * @param {string} method
   * @param {string} path
   * @param {{ query?: Record<string, string | number | undefined>, body?: unknown, form?: FormData }} [options]
   * @returns {Promise<any>}
   */
  return async function request(method, path, { query, body, form } = {}) {
    let url = basePath + path
    if (query) {
      const params = new URLSearchParams()
      for (const [key, value] of Object.entries(query)) if (value !== undefined) params.append(key, String(value))
      const text = params.toString()
      if (text) url += '?' + text
    }
    // A form body gets its Content-Type, with the boundary, from the browser.
    /** @type {RequestInit} */
    const init = form ? { method, body: form } : { method, headers: { 'Content-Type': 'application/json' } }
    if (!form && body !== undefined) init.body = JSON.stringify(body)

    let response
    try {
      response = await fetchImpl(url, init)
    } catch (cause) {
      const text = cause instanceof Error ? cause.message : String(cause)
      const failure = new ApiError(`Network error: ${text}`, 0, undefined)
      onFailure(failure)
      throw failure
    }
    const data = await parseBody(response)
    if (!response.ok) {
      const text = data && typeof data.error === 'string' ? data.error : response.statusText
      const failure = new ApiError(`Request failed with status ${response.status}: ${text}`, response.status, data)
      onFailure(failure)
      throw failure
    }
    return data
  }
}

/**
 * @param {FetchLike} [fetchImpl]
 * @param {{ onLocked?: (text: string) => void }} [options] onLocked: a console call was refused
 *   because the console is locked, with the server's text
 */
export function createApi(fetchImpl, { onLocked } = {}) {
  const server = createClient('/server', fetchImpl, (failure) => {
    const locked = consoleLockedText(failure)
    if (locked && onLocked) onLocked(locked)
  })
  const status = createClient('/api', fetchImpl)
  /** @param {string | number} value */
  const id = (value) => encodeURIComponent(String(value))
  /** @param {string | number} accountId @param {string} folder */
  const folderPath = (accountId, folder) => `/mail-accounts/${id(accountId)}/folders/${id(folder)}`
  /** @param {string | number} accountId @param {string} folder @param {number} uid */
  const messagePath = (accountId, folder, uid) => `${folderPath(accountId, folder)}/messages/${id(uid)}`

  return {
    /** @returns {Promise<ServerStatus>} */
    getServerStatus: () => status('GET', '/status'),

    /** @returns {Promise<MailAccount[]>} */
    listMailAccounts: () => server('GET', '/mail-accounts'),
    /** @param {string | number} accountId @returns {Promise<MailAccount>} */
    getMailAccount: (accountId) => server('GET', `/mail-accounts/${id(accountId)}`),
    /** @param {AccountForm} form @returns {Promise<MailAccount>} */
    createMailAccount: (form) => server('POST', '/mail-accounts', { body: form }),
    /** @param {string | number} accountId @param {AccountForm} form @returns {Promise<MailAccount>} */
    updateMailAccount: (accountId, form) => server('PUT', `/mail-accounts/${id(accountId)}`, { body: form }),
    /** @param {string | number} accountId @returns {Promise<{ message: string }>} */
    deleteMailAccount: (accountId) => server('DELETE', `/mail-accounts/${id(accountId)}`),
    /** @param {string | number} accountId @returns {Promise<TestResult>} */
    testMailAccount: (accountId) => server('POST', `/mail-accounts/${id(accountId)}/test`),
    /** @param {string | number} accountId @returns {Promise<TestResult>} */
    testSmtpAccount: (accountId) => server('POST', `/mail-accounts/${id(accountId)}/test-smtp`),
    /**
     * Tries the form's values without storing them; with the id of an edited account, what the
     * form leaves empty (password, ports) comes from the stored account.
     * @param {AccountForm} form @param {TestProtocol} protocol @param {number} [accountId]
     * @returns {Promise<TestResult>}
     */
    testAccountSettings: (form, protocol, accountId) =>
      server('POST', '/mail-accounts/test', {
        body: accountId === undefined ? { ...form, protocol } : { ...form, protocol, id: accountId },
      }),

    /** @param {string | number} accountId @param {OutgoingMessage} message @returns {Promise<unknown>} */
    sendEmail: (accountId, message) => server('POST', `/mail-accounts/${id(accountId)}/send`, sendBody(message)),
    /** @param {string | number} accountId @returns {Promise<SendOptions>} */
    getSendOptions: (accountId) => server('GET', `/mail-accounts/${id(accountId)}/send-options`),

    /** The server answers {"folders": [...]}; the list itself is what the pages use.
     * @param {string | number} accountId @returns {Promise<Folder[]>} */
    listFolders: (accountId) =>
      server('GET', `/mail-accounts/${id(accountId)}/folders`).then((answer) =>
        Array.isArray(answer) ? answer : Array.isArray(answer?.folders) ? answer.folders : [],
      ),
    /**
     * @param {string | number} accountId @param {string} folder @param {number} [page] @param {number} [pageSize]
     * @returns {Promise<MessagePage>}
     */
    listMessages: (accountId, folder, page = 1, pageSize = 20) =>
      server('GET', `${folderPath(accountId, folder)}/messages`, { query: { page, page_size: pageSize } }),
    /**
     * @param {string | number} accountId @param {string} folder @param {string} q @param {number} [page] @param {number} [pageSize]
     * @returns {Promise<MessagePage>}
     */
    searchFolder: (accountId, folder, q, page = 1, pageSize = 20) =>
      server('GET', `${folderPath(accountId, folder)}/search`, { query: { q, page, page_size: pageSize } }),
    /**
     * @param {string | number} accountId @param {string} folder @param {number} uid @param {number} [uidValidity]
     * @returns {Promise<FullMessage>}
     */
    getMessage: (accountId, folder, uid, uidValidity) =>
      server('GET', messagePath(accountId, folder, uid), { query: { uid_validity: uidValidity } }),
    /**
     * @param {string | number} accountId @param {string} folder @param {number} uid @param {FlagChanges} changes
     * @param {number} [uidValidity] @returns {Promise<MessageSummary>}
     */
    updateMessageFlags: (accountId, folder, uid, changes, uidValidity) =>
      server('PATCH', messagePath(accountId, folder, uid), { query: { uid_validity: uidValidity }, body: flagBody(changes) }),
    /**
     * @param {string | number} accountId @param {string} folder @param {number} uid @param {number} [uidValidity]
     * @returns {Promise<unknown>}
     */
    deleteMessage: (accountId, folder, uid, uidValidity) =>
      server('DELETE', messagePath(accountId, folder, uid), { query: { uid_validity: uidValidity } }),
    /**
     * The address of an attachment's bytes, for links and images (no request is made).
     * @param {string | number} accountId @param {string} folder @param {number} uid @param {string} part
     * @param {number} [uidValidity]
     */
    attachmentUrl: (accountId, folder, uid, part, uidValidity) =>
      `/server${messagePath(accountId, folder, uid)}/attachments/${id(part)}` +
      (uidValidity === undefined ? '' : `?uid_validity=${encodeURIComponent(String(uidValidity))}`),

    /**
     * The address of the server-sent events about one folder (new mail, flags, expunges, counts),
     * for an EventSource; no request is made.
     * @param {string | number} accountId @param {string} folder
     */
    folderEventsUrl: (accountId, folder) =>
      `/server/events?account_id=${encodeURIComponent(String(accountId))}&folder=${encodeURIComponent(folder)}`,

    /** @returns {Promise<ApiSettings>} */
    getApiSettings: () => server('GET', '/settings'),
    /** @param {{ enabled: boolean }} changes @returns {Promise<ApiSettings>} */
    updateApiSettings: (changes) => server('PUT', '/settings', { body: { enabled: changes.enabled } }),
    /** @returns {Promise<{ token?: string }>} */
    getApiToken: () => server('GET', '/settings/token'),
    /** @returns {Promise<{ auth_token: string }>} */
    regenerateAuthToken: () => server('POST', '/settings/regenerate-token'),
    /** @returns {Promise<unknown>} */
    revokeAuthToken: () => server('DELETE', '/settings/token'),

    /** The server answers {"sessions": [...]}; the list is what the pages use.
     * @returns {Promise<ConsoleSession[]>} */
    listSessions: () =>
      server('GET', '/sessions').then((answer) => (Array.isArray(answer?.sessions) ? answer.sessions : [])),
    /** Ends every console session, this browser's too. @returns {Promise<SignOutResult>} */
    signOutEverywhere: () => server('DELETE', '/sessions'),

    /** The server answers {"tokens": [...]}; the list is what the pages use.
     * @returns {Promise<ExtensionToken[]>} */
    listTokens: () => server('GET', '/tokens').then((answer) => (Array.isArray(answer?.tokens) ? answer.tokens : [])),
    /** @param {ExtensionTokenRequest} request @returns {Promise<CreatedExtensionToken>} */
    createToken: (request) => server('POST', '/tokens', { body: request }),
    /** @param {number | string} tokenId @returns {Promise<{ message: string }>} */
    revokeToken: (tokenId) => server('DELETE', `/tokens/${id(tokenId)}`),
    /** @returns {Promise<TokenUsage>} */
    getTokenUsage: () => server('GET', '/tokens/usage'),

    /**
     * @param {number} [page] @param {number} [pageSize]
     * @param {string} [token] only the calls made with the token of this name ("full-access token" for the old one)
     * @returns {Promise<AuditLogPage>}
     */
    listAuditLogs: (page = 1, pageSize = 50, token) =>
      server('GET', '/audit-logs', { query: { page, page_size: pageSize, token: token || undefined } }),
    /** @returns {Promise<unknown>} */
    clearAuditLogs: () => server('DELETE', '/audit-logs'),

    /** The server answers {"providers": [...]}; the list is what the pages use.
     * @returns {Promise<OAuthProvider[]>} */
    listOAuthProviders: () =>
      server('GET', '/oauth/providers').then((answer) => (Array.isArray(answer?.providers) ? answer.providers : [])),
    /** @param {string} name @param {OAuthProviderSettings} settings @returns {Promise<OAuthProvider>} */
    saveOAuthProvider: (name, settings) => server('PUT', `/oauth/providers/${id(name)}`, { body: providerBody(settings) }),
    /** @param {OAuthStartRequest} request @returns {Promise<OAuthStart>} */
    startOAuth: (request) => server('POST', '/oauth/start', { body: request }),
    /** @param {string} state @returns {Promise<OAuthFlow>} */
    getOAuthFlow: (state) => server('GET', `/oauth/flows/${id(state)}`),
    /** The server answers {"accounts": [...]}; the list is what the pages use.
     * @returns {Promise<OAuthAccount[]>} */
    listOAuthAccounts: () =>
      server('GET', '/oauth/accounts').then((answer) => (Array.isArray(answer?.accounts) ? answer.accounts : [])),
  }
}

/**
 * A provider's settings as sent: an empty secret stays out (the stored one is kept), and so do
 * endpoints and scopes that were not given.
 * @param {OAuthProviderSettings} settings
 */
function providerBody(settings) {
  /** @type {OAuthProviderSettings} */
  const body = { client_id: settings.client_id }
  if (settings.client_secret) body.client_secret = settings.client_secret
  if (settings.authorization_endpoint) body.authorization_endpoint = settings.authorization_endpoint
  if (settings.token_endpoint) body.token_endpoint = settings.token_endpoint
  if (settings.scopes !== undefined) body.scopes = settings.scopes
  return body
}

/** @param {FlagChanges} changes */
function flagBody(changes) {
  /** @type {FlagChanges} */
  const body = {}
  if (changes.is_read !== undefined) body.is_read = changes.is_read
  if (changes.is_flagged !== undefined) body.is_flagged = changes.is_flagged
  return body
}

/**
 * A send's body: JSON with only the fields in use, or a form when files go with it.
 * @param {OutgoingMessage} message
 * @returns {{ body: object } | { form: FormData }}
 */
export function sendBody(message) {
  /** @type {Record<string, string | number | boolean>} */
  const fields = { to: message.to, subject: message.subject, body: message.body, html: message.html }
  if (message.cc) fields.cc = message.cc
  if (message.bcc) fields.bcc = message.bcc
  if (message.reply_to_uid !== undefined && message.reply_folder) {
    fields.reply_to_uid = message.reply_to_uid
    fields.reply_folder = message.reply_folder
  }
  const files = message.attachments ?? []
  if (files.length === 0) return { body: fields }
  const form = new FormData()
  for (const [key, value] of Object.entries(fields)) form.append(key, String(value))
  for (const file of files) form.append('attachments', file, file.name)
  return { form }
}

/** @typedef {ReturnType<typeof createApi>} Api */

export const api = createApi(undefined, { onLocked: reportConsoleLocked })
