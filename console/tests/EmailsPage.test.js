// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { cleanup, screen, waitFor, within } from '@testing-library/vue'
import userEvent from '@testing-library/user-event'
import { api } from '../src/api/client.js'
import { apiError, deferred, mountAt } from './support/mountPage.js'

vi.mock('../src/api/client.js', () => ({
  api: { getMailAccount: vi.fn(), getEmails: vi.fn(), searchEmails: vi.fn(), getEmail: vi.fn(), testMailAccount: vi.fn() },
}))

const account = { id: 3, name: 'Work inbox', email: 'me@example.org', imap_host: 'h', imap_port: 993 }
const summary = (id, subject, isRead = false) => ({ id, from: `Sender ${id}`, subject, date: '2025-01-05T10:00:00Z', is_read: isRead })
const listOf = (...emails) => ({ emails, total: emails.length })

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {})
  api.getMailAccount.mockResolvedValue(account)
})
afterEach(() => {
  cleanup()
  vi.clearAllMocks()
  vi.restoreAllMocks()
})

const messageButton = (subject) => screen.getByRole('button', { name: new RegExp(subject) })

describe('mailbox page states', () => {
  it('shows loading, then the messages', async () => {
    const answer = deferred()
    api.getEmails.mockReturnValue(answer.promise)
    await mountAt('/mail-accounts/3/emails')
    expect(await screen.findByText('Loading emails...')).toBeTruthy()
    answer.resolve(listOf(summary('1', 'Hello')))
    expect(await screen.findByRole('button', { name: /Hello/ })).toBeTruthy()
    expect(screen.getByRole('heading', { name: 'Work inbox' })).toBeTruthy()
    expect(api.getEmails).toHaveBeenCalledWith('3', 1, 20)
  })

  it('shows an empty mailbox as such', async () => {
    api.getEmails.mockResolvedValue(listOf())
    await mountAt('/mail-accounts/3/emails')
    expect(await screen.findByText('No emails in this account')).toBeTruthy()
  })

  it('shows the server’s error with Retry and a way to test the account', async () => {
    api.getEmails.mockRejectedValueOnce(apiError(500, 'login failed: [AUTHENTICATIONFAILED] Authentication failed.'))
    await mountAt('/mail-accounts/3/emails')
    const alert = await screen.findByRole('alert')
    expect(within(alert).getByText('login failed: [AUTHENTICATIONFAILED] Authentication failed.')).toBeTruthy()
    expect(screen.queryByText('No emails in this account')).toBeNull()
    expect(within(alert).getByRole('link', { name: 'Test this account' }).getAttribute('href')).toBe('/mail-accounts?test=3')
    expect(console.error).toHaveBeenCalledWith('Failed to load emails:', expect.any(Error))

    api.getEmails.mockResolvedValueOnce(listOf(summary('1', 'Back again')))
    await userEvent.click(within(alert).getByRole('button', { name: 'Retry' }))
    expect(await screen.findByRole('button', { name: /Back again/ })).toBeTruthy()
    expect(screen.queryByRole('alert')).toBeNull()
  })

  it('says "Account not found" with a way back, and loads no list', async () => {
    api.getMailAccount.mockRejectedValue(apiError(404, 'Account not found'))
    await mountAt('/mail-accounts/999/emails')
    const alert = await screen.findByRole('alert')
    expect(within(alert).getByText('Account not found')).toBeTruthy()
    expect(within(alert).getByRole('link', { name: 'Back to accounts' }).getAttribute('href')).toBe('/mail-accounts')
    expect(api.getEmails).not.toHaveBeenCalled()
  })

  it('follows a change of the account in the address without being remounted', async () => {
    api.getEmails.mockResolvedValue(listOf(summary('1', 'First box')))
    const { router } = await mountAt('/mail-accounts/3/emails')
    await screen.findByRole('button', { name: /First box/ })
    api.getMailAccount.mockResolvedValue({ ...account, id: 4, name: 'Other inbox' })
    api.getEmails.mockResolvedValue(listOf(summary('9', 'Second box')))
    await router.push('/mail-accounts/4/emails')
    expect(await screen.findByRole('button', { name: /Second box/ })).toBeTruthy()
    expect(screen.getByRole('heading', { name: 'Other inbox' })).toBeTruthy()
    expect(api.getEmails).toHaveBeenLastCalledWith('4', 1, 20)
  })
})

describe('late answers', () => {
  it('a search answer that arrives after a newer page request is dropped', async () => {
    api.getEmails.mockResolvedValueOnce({ emails: [summary('1', 'Page one')], total: 45 })
    await mountAt('/mail-accounts/3/emails')
    await screen.findByRole('button', { name: /Page one/ })

    const slowSearch = deferred()
    api.searchEmails.mockReturnValue(slowSearch.promise)
    await userEvent.type(screen.getByRole('textbox', { name: 'Search emails' }), 'old{Enter}')
    // Clearing the query loads page 1 again, a newer request for the same list.
    api.getEmails.mockResolvedValueOnce({ emails: [summary('2', 'Fresh page')], total: 45 })
    await userEvent.click(screen.getByRole('button', { name: 'Clear query' }))
    await screen.findByRole('button', { name: /Fresh page/ })
    slowSearch.resolve(listOf(summary('7', 'Stale result')))
    await new Promise((r) => setTimeout(r, 20))
    expect(screen.queryByRole('button', { name: /Stale result/ })).toBeNull()
    expect(screen.getByRole('button', { name: /Fresh page/ })).toBeTruthy()
  })

  it('the panel shows the message opened last, whatever answers last', async () => {
    api.getEmails.mockResolvedValue(listOf(summary('1', 'Message A'), summary('2', 'Message B')))
    const answers = { 1: deferred(), 2: deferred() }
    api.getEmail.mockImplementation((_, id) => answers[id].promise)
    await mountAt('/mail-accounts/3/emails')
    await userEvent.click(await screen.findByRole('button', { name: /Message A/ }))
    await userEvent.click(messageButton('Message B'))
    answers[2].resolve({ ...summary('2', 'Message B'), to: 'me', text_body: 'body of B' })
    const dialog = await screen.findByRole('dialog')
    expect(await within(dialog).findByText('body of B')).toBeTruthy()
    answers[1].resolve({ ...summary('1', 'Message A'), to: 'me', text_body: 'body of A' })
    await new Promise((r) => setTimeout(r, 20))
    expect(within(dialog).queryByText('body of A')).toBeNull()
    expect(within(dialog).getByRole('heading', { name: 'Message B' })).toBeTruthy()
  })
})

describe('reading and the keyboard', () => {
  beforeEach(() => {
    api.getEmails.mockResolvedValue(listOf(summary('1', 'Unread one'), summary('2', 'Read two', true), summary('3', 'Third')))
    api.getEmail.mockImplementation(async (_, id) => ({ ...summary(id, id === '1' ? 'Unread one' : 'Other'), to: 'me', text_body: `text ${id}` }))
  })

  it('marks an opened message read at once, with text for screen readers', async () => {
    await mountAt('/mail-accounts/3/emails')
    const row = await screen.findByRole('button', { name: /Unread one/ })
    expect(within(row).getByText('Unread')).toBeTruthy()
    expect(within(messageButton('Read two')).queryByText('Unread')).toBeNull()
    await userEvent.click(row)
    expect(within(row).queryByText('Unread')).toBeNull()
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
    for (let i = 0; i < 6; i++) {
      await user.tab()
      expect(dialog.contains(document.activeElement)).toBe(true)
    }
    await user.keyboard('{Escape}')
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull())
    expect(document.activeElement).toBe(first)
  })
})
