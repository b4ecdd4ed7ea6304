// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { cleanup, screen, waitFor, within } from '@testing-library/vue'
import userEvent from '@testing-library/user-event'
import { api } from '../src/api/client.js'
import { useDraftStore } from '../src/stores/draft.js'
import { apiError, deferred, mountAt } from './support/mountPage.js'

vi.mock('../src/api/client.js', () => ({
  api: {
    getMailAccount: vi.fn(),
    listFolders: vi.fn(),
    listMessages: vi.fn(),
    searchFolder: vi.fn(),
    getMessage: vi.fn(),
    updateMessageFlags: vi.fn(),
    deleteMessage: vi.fn(),
    attachmentUrl: vi.fn((account, folder, uid, part) => `/att/${account}/${folder}/${uid}/${part}`),
    testMailAccount: vi.fn(),
    listMailAccounts: vi.fn(),
  },
}))

const account = { id: 3, name: 'Work inbox', email: 'me@example.org', imap_host: 'h', imap_port: 993 }
const summary = (uid, subject, isRead = false, extra = {}) => ({
  uid,
  from: `Sender ${uid}`,
  to: ['me@example.org'],
  cc: [],
  subject,
  date: '2025-01-05T10:00:00Z',
  is_read: isRead,
  is_flagged: false,
  has_attachments: false,
  size: 100,
  ...extra,
})
const listOf = (...messages) => ({ messages, total: messages.length, page: 1, page_size: 20, uid_validity: 77 })
const whole = (message, extra = {}) => ({ ...message, reply_to: [], message_id: '<m@x>', references: '', text_body: `text ${message.uid}`, html_body: '', attachments: [], ...extra })
const folder = (name, special_use = '', unread = 0, delimiter = '/') => ({ name, delimiter, special_use, total: 10, unread })

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {})
  api.getMailAccount.mockResolvedValue(account)
  api.listFolders.mockResolvedValue([folder('INBOX', '', 2)])
  api.updateMessageFlags.mockImplementation(async (_a, _f, uid, changes) => ({ ...summary(uid, 'x'), is_read: false, ...changes }))
})
afterEach(() => {
  cleanup()
  vi.clearAllMocks()
  vi.restoreAllMocks()
})

const messageButton = (subject) => screen.getByRole('button', { name: new RegExp(subject) })

describe('mailbox page states', () => {
  it('shows loading, then the messages of the INBOX', async () => {
    const answer = deferred()
    api.listMessages.mockReturnValue(answer.promise)
    await mountAt('/mail-accounts/3/emails')
    expect(await screen.findByText('Loading emails...')).toBeTruthy()
    answer.resolve(listOf(summary(1, 'Hello')))
    expect(await screen.findByRole('button', { name: /Hello/ })).toBeTruthy()
    expect(screen.getByRole('heading', { name: 'Work inbox' })).toBeTruthy()
    expect(api.listMessages).toHaveBeenCalledWith('3', 'INBOX', 1, 20)
  })

  it('shows an empty mailbox as such', async () => {
    api.listMessages.mockResolvedValue(listOf())
    await mountAt('/mail-accounts/3/emails')
    expect(await screen.findByText('No emails in this account')).toBeTruthy()
  })

  it('shows the server’s error with Retry and a way to test the account', async () => {
    api.listMessages.mockRejectedValueOnce(apiError(500, 'login failed: [AUTHENTICATIONFAILED] Authentication failed.'))
    api.listFolders.mockRejectedValueOnce(apiError(500, 'login failed: [AUTHENTICATIONFAILED] Authentication failed.'))
    await mountAt('/mail-accounts/3/emails')
    const alert = await screen.findByRole('alert')
    expect(within(alert).getByText('login failed: [AUTHENTICATIONFAILED] Authentication failed.')).toBeTruthy()
    expect(screen.queryByText('No emails in this account')).toBeNull()
    expect(within(alert).getByRole('link', { name: 'Test this account' }).getAttribute('href')).toBe('/mail-accounts?test=3')
    expect(console.error).toHaveBeenCalledWith('Failed to load emails:', expect.any(Error))
    expect(screen.getByText('Failed to load folders')).toBeTruthy()

    // Retry asks for the folders again as well.
    api.listMessages.mockResolvedValueOnce(listOf(summary(1, 'Back again')))
    await userEvent.click(within(alert).getByRole('button', { name: 'Retry' }))
    expect(await screen.findByRole('button', { name: /Back again/ })).toBeTruthy()
    expect(screen.queryByRole('alert')).toBeNull()
    await waitFor(() => expect(screen.queryByText('Failed to load folders')).toBeNull())
    expect(api.listFolders).toHaveBeenCalledTimes(2)
  })

  it('says "Account not found" with a way back, and loads no list', async () => {
    api.getMailAccount.mockRejectedValue(apiError(404, 'Account not found'))
    await mountAt('/mail-accounts/999/emails')
    const alert = await screen.findByRole('alert')
    expect(within(alert).getByText('Account not found')).toBeTruthy()
    expect(within(alert).getByRole('link', { name: 'Back to accounts' }).getAttribute('href')).toBe('/mail-accounts')
    expect(api.listMessages).not.toHaveBeenCalled()
    expect(api.listFolders).not.toHaveBeenCalled()
  })

  it('follows a change of the account in the address without being remounted', async () => {
    api.listMessages.mockResolvedValue(listOf(summary(1, 'First box')))
    const { router } = await mountAt('/mail-accounts/3/emails')
    await screen.findByRole('button', { name: /First box/ })
    api.getMailAccount.mockResolvedValue({ ...account, id: 4, name: 'Other inbox' })
    api.listMessages.mockResolvedValue(listOf(summary(9, 'Second box')))
    await router.push('/mail-accounts/4/emails')
    expect(await screen.findByRole('button', { name: /Second box/ })).toBeTruthy()
    expect(screen.getByRole('heading', { name: 'Other inbox' })).toBeTruthy()
    expect(api.listMessages).toHaveBeenLastCalledWith('4', 'INBOX', 1, 20)
  })
})

describe('folders', () => {
  // Each folder as its label and, when it has unread messages, its count.
  const folderNames = () =>
    within(screen.getByRole('navigation', { name: 'Folders' }))
      .getAllByRole('button')
      .map((b) => [...b.children].map((piece) => piece.textContent.trim()).join(' | '))

  it('lists INBOX, then special-use folders, then the rest by name, nested ones indented, with unread counts', async () => {
    api.listFolders.mockResolvedValue([
      folder('Work/2025', '', 0),
      folder('Trash', 'trash'),
      folder('archive-old'),
      folder('Work'),
      folder('Sent', 'sent'),
      folder('INBOX', '', 3),
      folder('Drafts', 'drafts', 1),
      folder('Zeta "quoted"'),
    ])
    api.listMessages.mockResolvedValue(listOf(summary(1, 'Hello')))
    await mountAt('/mail-accounts/3/emails')
    await screen.findByRole('button', { name: /Hello/ })
    await waitFor(() => expect(folderNames()).toHaveLength(8))
    expect(folderNames()).toEqual(['INBOX | 3 unread', 'Drafts | 1 unread', 'Sent', 'Trash', 'archive-old', 'Work', '2025', 'Zeta "quoted"'])
    const nested = within(screen.getByRole('navigation', { name: 'Folders' })).getByRole('button', { name: '2025' })
    expect(nested.getAttribute('title')).toBe('Work/2025')
    expect(nested.style.paddingLeft).toBe('1.75rem')
    expect(screen.getByRole('button', { name: /INBOX/ }).getAttribute('aria-current')).toBe('true')
  })

  it('opening a folder lists its messages from page 1 and says when it is empty', async () => {
    api.listFolders.mockResolvedValue([folder('INBOX'), folder('Sent', 'sent')])
    api.listMessages.mockResolvedValue({ ...listOf(summary(1, 'Inbox mail')), total: 45 })
    await mountAt('/mail-accounts/3/emails')
    await screen.findByRole('button', { name: /Inbox mail/ })
    await userEvent.click(screen.getByRole('button', { name: 'Next page' }))
    expect(api.listMessages).toHaveBeenLastCalledWith('3', 'INBOX', 2, 20)

    api.listMessages.mockResolvedValue(listOf())
    await userEvent.click(await screen.findByRole('button', { name: 'Sent' }))
    expect(await screen.findByText('No emails in this folder')).toBeTruthy()
    expect(api.listMessages).toHaveBeenLastCalledWith('3', 'Sent', 1, 20)
    expect(screen.getByRole('button', { name: 'Sent' }).getAttribute('aria-current')).toBe('true')
  })

  it('searches within the open folder and pages through every match', async () => {
    api.listFolders.mockResolvedValue([folder('INBOX'), folder('Archive', 'archive')])
    api.listMessages.mockResolvedValue(listOf(summary(1, 'Inbox mail')))
    await mountAt('/mail-accounts/3/emails')
    await userEvent.click(await screen.findByRole('button', { name: 'Archive' }))
    api.searchFolder.mockResolvedValue({ ...listOf(summary(5, 'Found one')), total: 30 })
    await userEvent.type(screen.getByRole('textbox', { name: 'Search emails' }), 'invoice{Enter}')
    expect(await screen.findByRole('button', { name: /Found one/ })).toBeTruthy()
    expect(api.searchFolder).toHaveBeenLastCalledWith('3', 'Archive', 'invoice', 1, 20)
    expect(screen.getByTestId('mailbox-footer').textContent).toMatch(/1-20 of 30/)
    await userEvent.click(screen.getByRole('button', { name: 'Next page' }))
    expect(api.searchFolder).toHaveBeenLastCalledWith('3', 'Archive', 'invoice', 2, 20)
  })
})

describe('late answers', () => {
  it('a search answer that arrives after a newer page request is dropped', async () => {
    api.listMessages.mockResolvedValueOnce({ ...listOf(summary(1, 'Page one')), total: 45 })
    await mountAt('/mail-accounts/3/emails')
    await screen.findByRole('button', { name: /Page one/ })

    const slowSearch = deferred()
    api.searchFolder.mockReturnValue(slowSearch.promise)
    await userEvent.type(screen.getByRole('textbox', { name: 'Search emails' }), 'old{Enter}')
    // Clearing the query loads page 1 again, a newer request for the same list.
    api.listMessages.mockResolvedValueOnce({ ...listOf(summary(2, 'Fresh page')), total: 45 })
    await userEvent.click(screen.getByRole('button', { name: 'Clear query' }))
    await screen.findByRole('button', { name: /Fresh page/ })
    slowSearch.resolve(listOf(summary(7, 'Stale result')))
    await new Promise((r) => setTimeout(r, 20))
    expect(screen.queryByRole('button', { name: /Stale result/ })).toBeNull()
    expect(screen.getByRole('button', { name: /Fresh page/ })).toBeTruthy()
  })

  it('the panel shows the message opened last, whatever answers last', async () => {
    api.listMessages.mockResolvedValue(listOf(summary(1, 'Message A'), summary(2, 'Message B')))
    const answers = { 1: deferred(), 2: deferred() }
    api.getMessage.mockImplementation((_a, _f, uid) => answers[uid].promise)
    await mountAt('/mail-accounts/3/emails')
    await userEvent.click(await screen.findByRole('button', { name: /Message A/ }))
    await userEvent.click(messageButton('Message B'))
    answers[2].resolve(whole(summary(2, 'Message B'), { text_body: 'body of B' }))
    const dialog = await screen.findByRole('dialog')
    expect(await within(dialog).findByText('body of B')).toBeTruthy()
    answers[1].resolve(whole(summary(1, 'Message A'), { text_body: 'body of A' }))
    await new Promise((r) => setTimeout(r, 20))
    expect(within(dialog).queryByText('body of A')).toBeNull()
    expect(within(dialog).getByRole('heading', { name: 'Message B' })).toBeTruthy()
  })
})

describe('reading and the keyboard', () => {
  beforeEach(() => {
    api.listMessages.mockResolvedValue(listOf(summary(1, 'Unread one'), summary(2, 'Read two', true), summary(3, 'Third')))
    api.getMessage.mockImplementation(async (_a, _f, uid) => whole(summary(uid, uid === 1 ? 'Unread one' : 'Other')))
  })

  it('marks an opened message read at once, on the server too, with text for screen readers', async () => {
    await mountAt('/mail-accounts/3/emails')
    const row = await screen.findByRole('button', { name: /Unread one/ })
    expect(within(row).getByText('Unread')).toBeTruthy()
    expect(within(messageButton('Read two')).queryByText('Unread')).toBeNull()
    await userEvent.click(row)
    expect(within(row).queryByText('Unread')).toBeNull()
    expect(api.updateMessageFlags).toHaveBeenCalledWith('3', 'INBOX', 1, { is_read: true }, 77)
    expect(api.getMessage).toHaveBeenCalledWith('3', 'INBOX', 1, 77)
    // The folder's unread count follows.
    await waitFor(() => expect(screen.getByRole('button', { name: /INBOX/ }).textContent).toMatch(/1 unread/))
  })

  it('a message already read is not marked again', async () => {
    await mountAt('/mail-accounts/3/emails')
    await userEvent.click(await screen.findByRole('button', { name: /Read two/ }))
    await within(await screen.findByRole('dialog')).findByText('text 2')
    expect(api.updateMessageFlags).not.toHaveBeenCalled()
  })

  it('Tab reaches a row, arrows move, Enter opens, Esc closes and focus returns', async () => {
    const user = userEvent.setup()
    await mountAt('/mail-accounts/3/emails')
    const first = await screen.findByRole('button', { name: /Unread one/ })
    first.focus()
    await user.keyboard('{ArrowDown}')
    expect(document.activeElement).toBe(messageButton('Read two'))
    await user.keyboard('{ArrowDown}{ArrowDown}')
    expect(document.activeElement).toBe(messageButton('Third'))
    await user.keyboard('{ArrowUp}{ArrowUp}')
    expect(document.activeElement).toBe(first)

    await user.keyboard('{Enter}')
    const dialog = await screen.findByRole('dialog')
    await within(dialog).findByText('text 1')
    await waitFor(() => expect(dialog.contains(document.activeElement)).toBe(true))
    // Tab stays inside the open panel.
    for (let i = 0; i < 12; i++) {
      await user.tab()
      expect(dialog.contains(document.activeElement)).toBe(true)
    }
    await user.keyboard('{Escape}')
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull())
    expect(document.activeElement).toBe(first)
  })
})

describe('the message view', () => {
  const full = whole(summary(4, 'Quarterly report', true, { to: ['me@example.org', 'Bob <bob@example.org>'], cc: ['Carol <carol@example.org>'] }), {
    from: 'Alice <alice@example.org>',
    html_body: '<p>See the chart</p><img src="cid:chart@x">',
    attachments: [
      { part: '2', filename: 'chart.png', content_type: 'image/png', size: 2048, content_id: 'chart@x', inline: true },
      { part: '3', filename: 'report.pdf', content_type: 'application/pdf', size: 1536000, content_id: '', inline: false },
      { part: '4', filename: 'photo.jpg', content_type: 'image/jpeg', size: 500, content_id: '', inline: false },
    ],
  })

  async function openFull(listed = summary(4, 'Quarterly report', true)) {
    api.listMessages.mockResolvedValue(listOf(listed))
    api.getMessage.mockResolvedValue(full)
    vi.stubGlobal('fetch', vi.fn(async () => new Response(new Blob(['png'], { type: 'image/png' }))))
    const view = await mountAt('/mail-accounts/3/emails')
    await userEvent.click(await screen.findByRole('button', { name: /Quarterly report/ }))
    const dialog = await screen.findByRole('dialog')
    await within(dialog).findByRole('button', { name: 'Reply' })
    return { ...view, dialog }
  }
  afterEach(() => vi.unstubAllGlobals())

  it('shows every recipient, Cc and the attachments not shown inline, with size, download and preview', async () => {
    const { dialog } = await openFull()
    expect(dialog.textContent).toMatch(/To:\s*me@example.org, Bob <bob@example.org>/)
    expect(dialog.textContent).toMatch(/Cc:\s*Carol <carol@example.org>/)
    const items = within(within(dialog).getByRole('list', { name: 'Attachments' })).getAllByRole('listitem')
    const nameAndSize = (item) => [...item.querySelectorAll('span > span')].map((piece) => piece.textContent.trim())
    expect(items.map(nameAndSize)).toEqual([
      ['report.pdf', '1.5 MB'],
      ['photo.jpg', '500 B'],
    ])
    const download = within(dialog).getByRole('link', { name: 'Download report.pdf' })
    expect(download.getAttribute('href')).toBe('/att/3/INBOX/4/3')
    expect(download.getAttribute('download')).toBe('report.pdf')
    expect(within(dialog).getByRole('img', { name: 'Preview of photo.jpg' }).getAttribute('src')).toBe('/att/3/INBOX/4/4')
    expect(within(dialog).queryByRole('img', { name: /report.pdf/ })).toBeNull()
    // The inline image is fetched by the console for the frame.
    await waitFor(() => expect(fetch).toHaveBeenCalledWith('/att/3/INBOX/4/2'))
  })

  it.each([
    ['Flag', { is_flagged: true }, 'Unflag'],
    ['Mark as unread', { is_read: false }, 'Mark as read'],
  ])('%s sends %j and the button turns to %s', async (button, changes, next) => {
    const { dialog } = await openFull()
    await userEvent.click(within(dialog).getByRole('button', { name: button }))
    expect(api.updateMessageFlags).toHaveBeenLastCalledWith('3', 'INBOX', 4, changes, 77)
    expect(await within(dialog).findByRole('button', { name: next })).toBeTruthy()
  })

  it('a refused flag change is undone and the server’s text shown', async () => {
    const { dialog } = await openFull()
    api.updateMessageFlags.mockRejectedValueOnce(apiError(409, 'mailbox changed, reload the list'))
    await userEvent.click(within(dialog).getByRole('button', { name: 'Flag' }))
    expect(await screen.findByText('mailbox changed, reload the list')).toBeTruthy()
    expect(within(dialog).getByRole('button', { name: 'Flag' })).toBeTruthy()
  })

  it.each([
    ['INBOX', 'Move this message to the trash?', 'Message moved to trash'],
    ['Trash', 'Delete this message for good? This cannot be undone.', 'Message deleted'],
  ])('delete in %s asks first, then deletes and reloads the list', async (folderName, question, done) => {
    api.listFolders.mockResolvedValue([folder('INBOX'), folder('Trash', 'trash')])
    api.listMessages.mockResolvedValue(listOf(summary(4, 'Quarterly report', true)))
    api.getMessage.mockResolvedValue(full)
    vi.stubGlobal('fetch', vi.fn(async () => new Response('x')))
    await mountAt('/mail-accounts/3/emails')
    if (folderName !== 'INBOX') {
      await userEvent.click(await screen.findByRole('button', { name: folderName }))
    }
    await userEvent.click(await screen.findByRole('button', { name: /Quarterly report/ }))
    const dialog = await screen.findByRole('dialog')
    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false)
    await userEvent.click(await within(dialog).findByRole('button', { name: 'Delete' }))
    expect(confirm).toHaveBeenLastCalledWith(question)
    expect(api.deleteMessage).not.toHaveBeenCalled()

    confirm.mockReturnValueOnce(true)
    api.deleteMessage.mockResolvedValueOnce({ message: 'ok' })
    const listed = api.listMessages.mock.calls.length
    await userEvent.click(within(dialog).getByRole('button', { name: 'Delete' }))
    expect(api.deleteMessage).toHaveBeenCalledWith('3', folderName, 4, 77)
    expect(await screen.findByText(done)).toBeTruthy()
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull())
    expect(api.listMessages.mock.calls.length).toBe(listed + 1)
  })

  it('a delete the server refuses shows its text and keeps the message open', async () => {
    const { dialog } = await openFull()
    vi.spyOn(window, 'confirm').mockReturnValue(true)
    api.deleteMessage.mockRejectedValueOnce(apiError(409, 'no trash folder: the message was not deleted'))
    await userEvent.click(within(dialog).getByRole('button', { name: 'Delete' }))
    expect(await screen.findByText('no trash folder: the message was not deleted')).toBeTruthy()
    expect(screen.getByRole('dialog')).toBeTruthy()
  })

  it('a message the server no longer has in this form says so and offers to reload', async () => {
    api.listMessages.mockResolvedValue(listOf(summary(4, 'Quarterly report', true)))
    api.getMessage.mockRejectedValueOnce(apiError(409, 'mailbox changed, reload the list'))
    await mountAt('/mail-accounts/3/emails')
    await userEvent.click(await screen.findByRole('button', { name: /Quarterly report/ }))
    const failure = await screen.findByTestId('message-error')
    expect(failure.textContent).toMatch('mailbox changed, reload the list')
    const listed = api.listMessages.mock.calls.length
    await userEvent.click(within(failure).getByRole('button', { name: 'Reload the list' }))
    await waitFor(() => expect(api.listMessages.mock.calls.length).toBe(listed + 1))
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull())
  })

  it.each([
    ['Reply', { to: 'alice@example.org', cc: '', subject: 'Re: Quarterly report', reply_to_uid: 4, reply_folder: 'INBOX' }],
    ['Reply all', { to: 'alice@example.org, bob@example.org', cc: 'carol@example.org', subject: 'Re: Quarterly report', reply_to_uid: 4 }],
    [
      'Forward',
      {
        to: '',
        cc: '',
        subject: 'Fwd: Quarterly report',
        attachments: [
          { url: '/att/3/INBOX/4/3', filename: 'report.pdf', content_type: 'application/pdf' },
          { url: '/att/3/INBOX/4/4', filename: 'photo.jpg', content_type: 'image/jpeg' },
        ],
      },
    ],
  ])('%s opens the compose page with the answer prepared', async (button, expected) => {
    const { dialog, router } = await openFull()
    const draftStore = useDraftStore()
    const handed = vi.spyOn(draftStore, 'hand')
    await userEvent.click(within(dialog).getByRole('button', { name: button }))
    await waitFor(() => expect(router.currentRoute.value.fullPath).toBe('/compose?account=3'))
    expect(handed).toHaveBeenCalledWith(expect.objectContaining({ ...expected, account_id: '3' }))
    if (button !== 'Forward') expect(handed.mock.calls[0][0].attachments).toBeUndefined()
  })
})
