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
  const tokenRequest = { name: 'Reader', extension_id: 'ext-1', scopes: ['read'], accounts: [3], expires_at: null }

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
    ['sendEmail', [5, message], 'POST', '/server/mail-accounts/5/send', message],
    // Empty optional fields stay out of the body; a reply needs both of its fields.
    ['sendEmail', [5, { ...message, cc: '', bcc: '', attachments: [], reply_to_uid: 7 }], 'POST', '/server/mail-accounts/5/send', message],
    [
      'sendEmail',
      [5, { ...message, cc: 'c@d.e', bcc: 'f@g.h', reply_to_uid: 7, reply_folder: 'INBOX' }],
      'POST',
      '/server/mail-accounts/5/send',
      { ...message, cc: 'c@d.e', bcc: 'f@g.h', reply_to_uid: 7, reply_folder: 'INBOX' },
    ],
    ['getSendOptions', [5], 'GET', '/server/mail-accounts/5/send-options', undefined],
    ['listMessages', [5, 'INBOX'], 'GET', '/server/mail-accounts/5/folders/INBOX/messages?page=1&page_size=20', undefined],
    // A folder is one path segment, whatever its delimiter, quotes or letters.
    [
      'listMessages',
      [5, 'Work/"Q1" Ärger', 2, 20],
      'GET',
      '/server/mail-accounts/5/folders/Work%2F%22Q1%22%20%C3%84rger/messages?page=2&page_size=20',
      undefined,
    ],
    ['searchFolder', [5, 'Sent', ' a&b '], 'GET', '/server/mail-accounts/5/folders/Sent/search?q=+a%26b+&page=1&page_size=20', undefined],
    ['getMessage', [5, 'INBOX', 42], 'GET', '/server/mail-accounts/5/folders/INBOX/messages/42', undefined],
    ['getMessage', [5, 'INBOX', 42, 1700], 'GET', '/server/mail-accounts/5/folders/INBOX/messages/42?uid_validity=1700', undefined],
    [
      'updateMessageFlags',
      [5, 'INBOX', 42, { is_read: false, other: 1 }, 1700],
      'PATCH',
      '/server/mail-accounts/5/folders/INBOX/messages/42?uid_validity=1700',
      { is_read: false },
    ],
    ['updateMessageFlags', [5, 'a b', 42, { is_flagged: true }], 'PATCH', '/server/mail-accounts/5/folders/a%20b/messages/42', { is_flagged: true }],
    ['deleteMessage', [5, 'Trash', 42, 9], 'DELETE', '/server/mail-accounts/5/folders/Trash/messages/42?uid_validity=9', undefined],
    ['getApiSettings', [], 'GET', '/server/settings', undefined],
    ['updateApiSettings', [{ enabled: true, port: 9 }], 'PUT', '/server/settings', { enabled: true }],
    ['getApiToken', [], 'GET', '/server/settings/token', undefined],
    ['regenerateAuthToken', [], 'POST', '/server/settings/regenerate-token', undefined],
    ['revokeAuthToken', [], 'DELETE', '/server/settings/token', undefined],
    ['listAuditLogs', [], 'GET', '/server/audit-logs?page=1&page_size=50', undefined],
    ['listAuditLogs', [1, 1], 'GET', '/server/audit-logs?page=1&page_size=1', undefined],
    // The filter by token name; no filter sends no parameter.
    ['listAuditLogs', [2, 50, 'full-access token'], 'GET', '/server/audit-logs?page=2&page_size=50&token=full-access+token', undefined],
    ['listAuditLogs', [1, 50, ''], 'GET', '/server/audit-logs?page=1&page_size=50', undefined],
    ['signOutEverywhere', [], 'DELETE', '/server/sessions', undefined],
    ['createToken', [tokenRequest], 'POST', '/server/tokens', tokenRequest],
    ['revokeToken', [7], 'DELETE', '/server/tokens/7', undefined],
    ['revokeToken', ['a/b'], 'DELETE', '/server/tokens/a%2Fb', undefined],
    ['getTokenUsage', [], 'GET', '/server/tokens/usage', undefined],
    ['clearAuditLogs', [], 'DELETE', '/server/audit-logs', undefined],
    ['startOAuth', [{ provider: 'google', email: 'a@gmail.com' }], 'POST', '/server/oauth/start', { provider: 'google', email: 'a@gmail.com' }],
    [
      'startOAuth',
      [{ provider: 'microsoft', email: 'a@outlook.com', account_id: 5 }],
      'POST',
      '/server/oauth/start',
      { provider: 'microsoft', email: 'a@outlook.com', account_id: 5 },
    ],
    // A state is one path segment whatever it holds.
    ['getOAuthFlow', ['abc-_~'], 'GET', '/server/oauth/flows/abc-_~', undefined],
    ['getOAuthFlow', ['a/b?c'], 'GET', '/server/oauth/flows/a%2Fb%3Fc', undefined],
    // A built-in provider: no endpoints; an empty secret keeps the stored one.
    ['saveOAuthProvider', ['microsoft', { client_id: 'id-1', client_secret: '' }], 'PUT', '/server/oauth/providers/microsoft', { client_id: 'id-1' }],
    [
      'saveOAuthProvider',
      [
        'My IdP',
        {
          client_id: 'c',
          client_secret: 's3',
          authorization_endpoint: 'https://idp.example/auth',
          token_endpoint: 'https://idp.example/token',
          scopes: ['mail', 'offline'],
          other: 1,
        },
      ],
      'PUT',
      '/server/oauth/providers/My%20IdP',
      { client_id: 'c', client_secret: 's3', authorization_endpoint: 'https://idp.example/auth', token_endpoint: 'https://idp.example/token', scopes: ['mail', 'offline'] },
    ],
  ])('%s(%j) sends %s %s', async (operation, args, method, url, body) => {
    const { api, calls } = recorder()
    await expect(api[operation](...args)).resolves.toEqual({ ok: true })
    expect(calls).toEqual([{ url, method, body, headers: { 'Content-Type': 'application/json' } }])
  })

  it('declares the operations in their order', () => {
    expect(Object.keys(createApi(vi.fn()))).toEqual([
      'getServerStatus', 'listMailAccounts', 'getMailAccount', 'createMailAccount', 'updateMailAccount',
      'deleteMailAccount', 'testMailAccount', 'testSmtpAccount', 'testAccountSettings', 'sendEmail',
      'getSendOptions', 'listFolders', 'listMessages', 'searchFolder', 'getMessage', 'updateMessageFlags',
      'deleteMessage', 'attachmentUrl', 'folderEventsUrl', 'getApiSettings', 'updateApiSettings', 'getApiToken', 'regenerateAuthToken',
      'revokeAuthToken', 'listSessions', 'signOutEverywhere', 'listTokens', 'createToken', 'revokeToken',
      'getTokenUsage', 'listAuditLogs', 'clearAuditLogs', 'listOAuthProviders', 'saveOAuthProvider', 'startOAuth',
      'getOAuthFlow', 'listOAuthAccounts',
    ])
  })
})

describe('API client folder list', () => {
  const inbox = { name: 'INBOX', delimiter: '/', special_use: '', total: 3, unread: 1 }
  it.each([
    [{ folders: [inbox] }, [inbox]],
    [[inbox], [inbox]],
    [{ folders: [] }, []],
    [{}, []],
  ])('the answer %j gives the list %j', async (answer, list) => {
    const { api, calls } = recorder(200, answer)
    await expect(api.listFolders(5)).resolves.toEqual(list)
    expect(calls.map((c) => [c.method, c.url])).toEqual([['GET', '/server/mail-accounts/5/folders']])
  })
})

describe('API client sign-in lists', () => {
  const microsoft = { name: 'microsoft', configured: false, client_id: '', authorization_endpoint: 'https://a', token_endpoint: 'https://t', scopes: [] }
  const account = { account_id: 3, provider: 'google', needs_sign_in: true, error: 'invalid_grant' }
  it.each([
    ['listOAuthProviders', '/server/oauth/providers', { providers: [microsoft] }, [microsoft]],
    ['listOAuthProviders', '/server/oauth/providers', {}, []],
    ['listOAuthAccounts', '/server/oauth/accounts', { accounts: [account] }, [account]],
    ['listOAuthAccounts', '/server/oauth/accounts', { accounts: null }, []],
    ['listSessions', '/server/sessions', { sessions: [{ id: 's1', current: true }] }, [{ id: 's1', current: true }]],
    ['listSessions', '/server/sessions', {}, []],
    ['listTokens', '/server/tokens', { tokens: [{ id: 1, name: 'Reader' }] }, [{ id: 1, name: 'Reader' }]],
    ['listTokens', '/server/tokens', { tokens: null }, []],
  ])('%s: GET %s answered %j gives %j', async (operation, url, answer, list) => {
    const { api, calls } = recorder(200, answer)
    await expect(api[operation]()).resolves.toEqual(list)
    expect(calls.map((c) => [c.method, c.url])).toEqual([['GET', url]])
  })

  it('a refused sign-in start carries the server’s words', async () => {
    const { api } = recorder(400, { error: 'IMAP host is required' })
    await expect(api.startOAuth({ provider: 'google', email: 'me@example.org' })).rejects.toMatchObject({
      status: 400,
      data: { error: 'IMAP host is required' },
    })
  })
})

describe('API client and the locked console', () => {
  const LOCKED = 'console locked: open the link that KVT Server printed when it started'

  it.each([
    ['a console call refused as locked', 401, { error: LOCKED }, [LOCKED]],
    ['another 401', 401, { error: 'unauthorized' }, []],
    ['the locked text with another status', 403, { error: LOCKED }, []],
    ['a 401 without a body', 401, null, []],
  ])('%s: told %j', async (_, status, body, told) => {
    const heard = []
    const api = createApi(async () => new Response(body === null ? '' : JSON.stringify(body), { status }), {
      onLocked: (text) => heard.push(text),
    })
    await expect(api.listMailAccounts()).rejects.toMatchObject({ status })
    expect(heard).toEqual(told)
  })

  it('the status call is not a console call: its failures never lock', async () => {
    const heard = []
    const api = createApi(async () => new Response(JSON.stringify({ error: LOCKED }), { status: 401 }), {
      onLocked: (text) => heard.push(text),
    })
    await expect(api.getServerStatus()).rejects.toBeInstanceOf(ApiError)
    expect(heard).toEqual([])
  })
})

describe('API client sends with files', () => {
  it('sends a form with every field and each file named "attachments", without a JSON Content-Type', async () => {
    const seen = []
    const api = createApi(async (url, init) => {
      seen.push({ url, init })
      return new Response('{"ok":true}', { status: 200 })
    })
    const files = [new File(['a,b'], 'report.csv', { type: 'text/csv' }), new File([new Uint8Array([0, 255])], '../odd "name".bin')]
    const outgoing = { to: 'x@y.z', subject: 's', body: '<p>b</p>', html: true, cc: 'c@d.e', reply_to_uid: 7, reply_folder: 'INBOX', attachments: files }
    await api.sendEmail(5, outgoing)
    expect(seen).toHaveLength(1)
    const { url, init } = seen[0]
    expect(url).toBe('/server/mail-accounts/5/send')
    expect(init.method).toBe('POST')
    expect(init.headers).toBeUndefined()
    const form = init.body
    expect(form).toBeInstanceOf(FormData)
    const fields = [...form.entries()].filter(([, v]) => typeof v === 'string')
    expect(fields).toEqual([
      ['to', 'x@y.z'],
      ['subject', 's'],
      ['body', '<p>b</p>'],
      ['html', 'true'],
      ['cc', 'c@d.e'],
      ['reply_to_uid', '7'],
      ['reply_folder', 'INBOX'],
    ])
    const sent = form.getAll('attachments')
    expect(sent.map((f) => f.name)).toEqual(['report.csv', '../odd "name".bin'])
    expect(await sent[0].text()).toBe('a,b')
    expect(new Uint8Array(await sent[1].arrayBuffer())).toEqual(new Uint8Array([0, 255]))
  })

  it.each([
    [[5, 'INBOX', 42, '2'], '/server/mail-accounts/5/folders/INBOX/messages/42/attachments/2'],
    [[5, 'A/B', 42, '1.3', 77], '/server/mail-accounts/5/folders/A%2FB/messages/42/attachments/1.3?uid_validity=77'],
  ])('attachmentUrl(%j) is %s and fetches nothing', (args, url) => {
    const fetch = vi.fn()
    expect(createApi(fetch).attachmentUrl(...args)).toBe(url)
    expect(fetch).not.toHaveBeenCalled()
  })

  it.each([
    [[5, 'INBOX'], '/server/events?account_id=5&folder=INBOX'],
    [['5', 'Work/Q&A "1"'], '/server/events?account_id=5&folder=Work%2FQ%26A%20%221%22'],
    [[5, 'Entwürfe'], '/server/events?account_id=5&folder=Entw%C3%BCrfe'],
  ])('folderEventsUrl(%j) is %s and fetches nothing', (args, url) => {
    const fetch = vi.fn()
    expect(createApi(fetch).folderEventsUrl(...args)).toBe(url)
    expect(fetch).not.toHaveBeenCalled()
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
