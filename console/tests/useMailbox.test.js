import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick, ref } from 'vue'
import { api } from '../src/api/client.js'
import { useMailbox } from '../src/composables/useMailbox.js'
import { apiError, deferred } from './support/deferred.js'

vi.mock('../src/api/client.js', () => ({
  api: { getMailAccount: vi.fn(), listFolders: vi.fn(), listMessages: vi.fn(), searchFolder: vi.fn() },
}))

const folder = (name, special_use = '', unread = 0) => ({ name, delimiter: '/', special_use, total: 5, unread })
const page = (...subjects) => ({
  messages: subjects.map((subject, i) => ({ uid: i + 1, subject, is_read: false, is_flagged: false })),
  total: 45,
  page: 1,
  page_size: 20,
  uid_validity: 9,
})
// Every promise the mailbox chains (account, then folders and list) has settled.
const settled = () => new Promise((resolve) => setTimeout(resolve))

// The list requests made, in their order.
const requests = []
let scope
function start(accountId = ref('3')) {
  scope = effectScope()
  const mailbox = scope.run(() => useMailbox(() => accountId.value))
  return { mailbox, accountId }
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {})
  api.getMailAccount.mockResolvedValue({ id: 3, name: 'Work', email: 'me@example.org' })
  api.listFolders.mockResolvedValue([folder('INBOX', '', 2), folder('Sent', 'sent')])
  requests.length = 0
  api.listMessages.mockImplementation(async (...args) => (requests.push(['listMessages', ...args]), page('listed')))
  api.searchFolder.mockImplementation(async (...args) => (requests.push(['searchFolder', ...args]), page('found')))
})
afterEach(() => {
  scope?.stop()
  vi.clearAllMocks()
  vi.restoreAllMocks()
})

describe('useMailbox requests', () => {
  // Each step acts on a freshly loaded INBOX; the request it leads to is the last one made.
  it.each([
    ['nothing', ['listMessages', '3', 'INBOX', 1, 20], () => {}],
    ['a search', ['searchFolder', '3', 'INBOX', 'invoice', 1, 20], (m) => ((m.query.value = 'invoice'), m.search())],
    ['a blank search', ['listMessages', '3', 'INBOX', 1, 20], (m) => ((m.query.value = '   '), m.search())],
    ['the next page', ['listMessages', '3', 'INBOX', 2, 20], (m) => m.goToPage(2)],
    ['the next page of a search', ['searchFolder', '3', 'INBOX', 'x', 2, 20], (m) => ((m.query.value = 'x'), m.search(), m.goToPage(2))],
    ['another folder, from a later page', ['listMessages', '3', 'Sent', 1, 20], (m) => (m.goToPage(3), m.openFolder('Sent'))],
    ['a cleared search', ['listMessages', '3', 'INBOX', 1, 20], (m) => ((m.query.value = 'x'), m.search(), m.clearSearch())],
    ['a reload after a search page', ['searchFolder', '3', 'INBOX', 'x', 2, 20], (m) => ((m.query.value = 'x'), m.search(), m.goToPage(2), m.reload())],
  ])('%s asks for %j', async (_name, request, act) => {
    const { mailbox } = start()
    await settled()
    act(mailbox)
    await settled()
    expect(requests.at(-1)).toEqual(request)
  })

  it('opens at the first folder when the server lists no INBOX', async () => {
    api.listFolders.mockResolvedValue([folder('Posteingang'), folder('Sent', 'sent')])
    const { mailbox } = start()
    await settled()
    expect(mailbox.folder.value).toBe('Posteingang')
    expect(api.listMessages).toHaveBeenLastCalledWith('3', 'Posteingang', 1, 20)
  })

  it.each([
    [400, true],
    [404, true],
    [500, false],
  ])('an account answered with %i is missing: %s; only a found one loads its mailbox', async (status, missing) => {
    api.getMailAccount.mockRejectedValue(apiError(status, 'no'))
    const { mailbox } = start()
    await settled()
    expect(mailbox.accountMissing.value).toBe(missing)
    expect(api.listFolders).toHaveBeenCalledTimes(missing ? 0 : 1)
  })
})

describe('useMailbox list and folders', () => {
  it('shows the answer of the newest list request, whatever answers last', async () => {
    const { mailbox } = start()
    await settled()
    const slowSearch = deferred()
    api.searchFolder.mockReturnValueOnce(slowSearch.promise)
    mailbox.query.value = 'old'
    mailbox.search()
    api.listMessages.mockResolvedValueOnce(page('fresh'))
    mailbox.clearSearch()
    await settled()
    slowSearch.resolve(page('stale'))
    await settled()
    expect(mailbox.messages.value.map((m) => m.subject)).toEqual(['fresh'])
    expect(mailbox.searchMode.value).toBe(false)
  })

  it('tells its listeners when the shown messages no longer stand, and why', async () => {
    const { mailbox, accountId } = start()
    const reasons = []
    mailbox.onLeave((reason) => reasons.push(reason))
    await settled()
    mailbox.openFolder('Sent')
    mailbox.reload()
    accountId.value = '4'
    await nextTick()
    expect(reasons).toEqual(['folder', 'folder', 'account'])
    await settled()
    // A reload asks for the folders again too; the new account starts at its INBOX.
    expect(api.listFolders.mock.calls.map(([id]) => id)).toEqual(['3', '3', '4'])
    expect(mailbox.folder.value).toBe('INBOX')
  })

  it.each([
    ['INBOX', -1, 1],
    ['INBOX', +1, 3],
    ['INBOX', -5, 0],
    ['Sent', -1, 0],
    ['Gone', -1, undefined],
  ])('the unread count of %s changed by %i is %s', async (name, change, unread) => {
    const { mailbox } = start()
    await settled()
    mailbox.countUnread(name, change)
    expect(mailbox.folders.value.find((f) => f.name === name)?.unread).toBe(unread)
  })
})
