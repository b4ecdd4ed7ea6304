import { describe, expect, it, vi } from 'vitest'
import { ApiError, createApi } from '../src/api/client.js'

function recorder(status = 200, body = { ok: true }) {
  const calls = []
  const fetch = vi.fn(async (url, init) => {
    calls.push({ url, method: init.method, body: init.body === undefined ? undefined : JSON.parse(init.body), headers: init.headers })
    return new Response(body === null ? '' : JSON.stringify(body), { status })
  })
  return { api: createApi(fetch), calls }
}

describe('API client operations', () => {
  const form = { name: 'A', imap_host: 'h', imap_port: 993, smtp_host: '', smtp_port: 587, email: 'a@b.c', app_password: 'p' }
  const message = { to: 'x@y.z', subject: 's', body: 'b', html: true }

  it.each([
    ['getServerStatus', [], 'GET', '/api/status', undefined],
    ['listMailAccounts', [], 'GET', '/server/mail-accounts', undefined],
    ['getMailAccount', [5], 'GET', '/server/mail-accounts/5', undefined],
    ['createMailAccount', [form], 'POST', '/server/mail-accounts', form],
    ['updateMailAccount', [5, form], 'PUT', '/server/mail-accounts/5', form],
    ['deleteMailAccount', [5], 'DELETE', '/server/mail-accounts/5', undefined],
    ['testMailAccount', [5], 'POST', '/server/mail-accounts/5/test', undefined],
    ['testSmtpAccount', [5], 'POST', '/server/mail-accounts/5/test-smtp', undefined],
    ['testAccountSettings', [form, 'imap'], 'POST', '/server/mail-accounts/test', { ...form, protocol: 'imap' }],
    ['testAccountSettings', [form, 'smtp', 5], 'POST', '/server/mail-accounts/test', { ...form, protocol: 'smtp', id: 5 }],
    ['getEmails', [5], 'GET', '/server/mail-accounts/5/emails?page=1&page_size=20', undefined],
    ['getEmails', [5, 3, 20], 'GET', '/server/mail-accounts/5/emails?page=3&page_size=20', undefined],
    ['getEmail', [5, '42'], 'GET', '/server/mail-accounts/5/emails/42', undefined],
    ['searchEmails', [5, ' a&b=c '], 'GET', '/server/mail-accounts/5/search?q=+a%26b%3Dc+', undefined],
    ['sendEmail', [5, message], 'POST', '/server/mail-accounts/5/send', message],
    ['getApiSettings', [], 'GET', '/server/settings', undefined],
    ['updateApiSettings', [{ enabled: true, port: 9 }], 'PUT', '/server/settings', { enabled: true }],
    ['getApiToken', [], 'GET', '/server/settings/token', undefined],
    ['regenerateAuthToken', [], 'POST', '/server/settings/regenerate-token', undefined],
    ['revokeAuthToken', [], 'DELETE', '/server/settings/token', undefined],
    ['listAuditLogs', [], 'GET', '/server/audit-logs?page=1&page_size=50', undefined],
    ['listAuditLogs', [1, 1], 'GET', '/server/audit-logs?page=1&page_size=1', undefined],
    ['clearAuditLogs', [], 'DELETE', '/server/audit-logs', undefined],
  ])('%s(%j) sends %s %s', async (operation, args, method, url, body) => {
    const { api, calls } = recorder()
    await expect(api[operation](...args)).resolves.toEqual({ ok: true })
    expect(calls).toEqual([{ url, method, body, headers: { 'Content-Type': 'application/json' } }])
  })

  it('declares the operations in their order', () => {
    expect(Object.keys(createApi(vi.fn()))).toEqual([
      'getServerStatus', 'listMailAccounts', 'getMailAccount', 'createMailAccount', 'updateMailAccount',
      'deleteMailAccount', 'testMailAccount', 'testSmtpAccount', 'testAccountSettings', 'getEmails', 'getEmail', 'searchEmails',
      'sendEmail', 'getApiSettings', 'updateApiSettings', 'getApiToken', 'regenerateAuthToken',
      'revokeAuthToken', 'listAuditLogs', 'clearAuditLogs',
    ])
  })
})

describe('API client failures', () => {
  it.each([
    [400, { error: 'Invalid request body' }, { error: 'Invalid request body' }],
    [404, { error: 'Account not found' }, { error: 'Account not found' }],
    [500, null, undefined],
  ])('status %i rejects with the parsed error body', async (status, body, data) => {
    const { api } = recorder(status, body)
    const failure = await api.listMailAccounts().catch((e) => e)
    expect(failure).toBeInstanceOf(ApiError)
    expect(failure.status).toBe(status)
    expect(failure.data).toEqual(data)
  })

  it('a plain-text error body is no error object', async () => {
    const api = createApi(async () => new Response('404 page not found\n', { status: 404 }))
    const failure = await api.getServerStatus().catch((e) => e)
    expect(failure.status).toBe(404)
    expect(failure.data).toBeUndefined()
  })

  it('an unreachable server rejects with status 0', async () => {
    const api = createApi(async () => {
      throw new TypeError('Failed to fetch')
    })
    const failure = await api.getApiSettings().catch((e) => e)
    expect(failure).toBeInstanceOf(ApiError)
    expect(failure.status).toBe(0)
    expect(failure.data).toBeUndefined()
  })
})
