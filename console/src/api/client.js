// JSON client for the console API (/server) and the status endpoint (/api).
// A call resolves with the parsed body on a 2xx answer and rejects with an ApiError otherwise.

export class ApiError extends Error {
  constructor(message, status, data) {
    super(message)
    this.name = 'ApiError'
    this.status = status // 0 when no answer came
    this.data = data // parsed error body, or undefined
  }
}

async function parseBody(response) {
  const text = await response.text()
  if (!text) return undefined
  try {
    return JSON.parse(text)
  } catch {
    return undefined
  }
}

export function createClient(basePath, fetchImpl = (...args) => globalThis.fetch(...args)) {
  return async function request(method, path, { query, body } = {}) {
    let url = basePath + path
    if (query) {
      const params = new URLSearchParams()
      for (const [key, value] of Object.entries(query)) params.append(key, String(value))
      url += '?' + params.toString()
    }
    const init = { method, headers: { 'Content-Type': 'application/json' } }
    if (body !== undefined) init.body = JSON.stringify(body)

    let response
    try {
      response = await fetchImpl(url, init)
    } catch (cause) {
      throw new ApiError(`Network error: ${cause?.message ?? cause}`, 0, undefined)
    }
    const data = await parseBody(response)
    if (!response.ok) {
      const text = data && typeof data.error === 'string' ? data.error : response.statusText
      throw new ApiError(`Request failed with status ${response.status}: ${text}`, response.status, data)
    }
    return data
  }
}

export function createApi(fetchImpl) {
  const server = createClient('/server', fetchImpl)
  const status = createClient('/api', fetchImpl)
  const id = (value) => encodeURIComponent(String(value))

  return {
    getServerStatus: () => status('GET', '/status'),

    listMailAccounts: () => server('GET', '/mail-accounts'),
    getMailAccount: (accountId) => server('GET', `/mail-accounts/${id(accountId)}`),
    createMailAccount: (form) => server('POST', '/mail-accounts', { body: form }),
    updateMailAccount: (accountId, form) => server('PUT', `/mail-accounts/${id(accountId)}`, { body: form }),
    deleteMailAccount: (accountId) => server('DELETE', `/mail-accounts/${id(accountId)}`),
    testMailAccount: (accountId) => server('POST', `/mail-accounts/${id(accountId)}/test`),
    testSmtpAccount: (accountId) => server('POST', `/mail-accounts/${id(accountId)}/test-smtp`),

    getEmails: (accountId, page = 1, pageSize = 20) =>
      server('GET', `/mail-accounts/${id(accountId)}/emails`, { query: { page, page_size: pageSize } }),
    getEmail: (accountId, emailId) => server('GET', `/mail-accounts/${id(accountId)}/emails/${id(emailId)}`),
    searchEmails: (accountId, q) => server('GET', `/mail-accounts/${id(accountId)}/search`, { query: { q } }),
    sendEmail: (accountId, message) =>
      server('POST', `/mail-accounts/${id(accountId)}/send`, {
        body: { to: message.to, subject: message.subject, body: message.body, html: message.html },
      }),

    getApiSettings: () => server('GET', '/settings'),
    updateApiSettings: (changes) => server('PUT', '/settings', { body: { enabled: changes.enabled } }),
    getApiToken: () => server('GET', '/settings/token'),
    regenerateAuthToken: () => server('POST', '/settings/regenerate-token'),
    revokeAuthToken: () => server('DELETE', '/settings/token'),

    listAuditLogs: (page = 1, pageSize = 50) =>
      server('GET', '/audit-logs', { query: { page, page_size: pageSize } }),
    clearAuditLogs: () => server('DELETE', '/audit-logs'),
  }
}

export const api = createApi()
