// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { cleanup, screen, waitFor, within } from '@testing-library/vue'
import userEvent from '@testing-library/user-event'
import { api } from '../src/api/client.js'
import { useDraftStore } from '../src/stores/draft.js'
import { mountAt } from './support/mountPage.js'

vi.mock('../src/api/client.js', () => ({
  api: { listMailAccounts: vi.fn(), sendEmail: vi.fn(), getMailAccount: vi.fn(), listFolders: vi.fn(), listMessages: vi.fn() },
}))

const work = { id: 3, name: 'Work', email: 'me@example.org', imap_host: 'i', imap_port: 993, smtp_host: 's', smtp_port: 587 }

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {})
  api.listMailAccounts.mockResolvedValue([work])
  api.sendEmail.mockResolvedValue({ message: 'sent' })
  api.getMailAccount.mockResolvedValue(work)
  api.listFolders.mockResolvedValue([])
  api.listMessages.mockResolvedValue({ messages: [], total: 0, page: 1, page_size: 20, uid_validity: 1 })
})
afterEach(() => {
  cleanup()
  vi.clearAllMocks()
  vi.restoreAllMocks()
})

async function fillAndSend() {
  await userEvent.type(await screen.findByLabelText('To'), 'bob@example.org')
  await userEvent.type(screen.getByLabelText('Cc'), 'carol@example.org')
  await userEvent.type(screen.getByLabelText('Bcc'), 'dave@example.org')
  await userEvent.type(screen.getByLabelText('Subject'), 'Hi')
  await userEvent.type(screen.getByLabelText('Body'), 'Hello')
}

describe('compose page: copies and files', () => {
  it('sends Cc, Bcc and the chosen files, listed with their sizes and removable', async () => {
    await mountAt('/compose')
    await waitFor(() => expect(screen.getByLabelText('From Account').value).toBe('3'))
    await fillAndSend()
    const input = screen.getByLabelText('Attach files')
    const report = new File(['x'.repeat(2048)], 'report.pdf', { type: 'application/pdf' })
    const notes = new File(['abc'], 'notes.txt', { type: 'text/plain' })
    const extra = new File(['y'], 'extra.bin')
    await userEvent.upload(input, [report, notes])
    await userEvent.upload(input, extra)
    const list = screen.getByRole('list', { name: 'Attached files' })
    const rows = () => within(list).getAllByRole('listitem').map((item) => [...item.querySelectorAll('span')].map((piece) => piece.textContent.trim()))
    expect(rows()).toEqual([
      ['report.pdf', '2.0 KB'],
      ['notes.txt', '3 B'],
      ['extra.bin', '1 B'],
    ])
    expect(screen.getByTestId('attachments-total').textContent).toMatch(/3 files, 2\.0 KB/)
    await userEvent.click(screen.getByRole('button', { name: 'Remove notes.txt' }))
    expect(screen.getByTestId('attachments-total').textContent).toMatch(/2 files, 2\.0 KB/)
    expect(rows().map(([name]) => name)).toEqual(['report.pdf', 'extra.bin'])

    await userEvent.click(screen.getByRole('button', { name: 'Send' }))
    await waitFor(() => expect(api.sendEmail).toHaveBeenCalled())
    const [accountId, message] = api.sendEmail.mock.calls[0]
    expect(accountId).toBe(3)
    expect(message).toEqual({
      to: 'bob@example.org',
      cc: 'carol@example.org',
      bcc: 'dave@example.org',
      subject: 'Hi',
      body: 'Hello',
      html: false,
      attachments: [report, extra],
    })
  })

  it('refuses a Cc that is no address, before sending', async () => {
    await mountAt('/compose')
    await userEvent.type(await screen.findByLabelText('To'), 'bob@example.org')
    await userEvent.type(screen.getByLabelText('Cc'), 'carol')
    await userEvent.type(screen.getByLabelText('Subject'), 'Hi')
    await userEvent.type(screen.getByLabelText('Body'), 'Hello')
    await userEvent.click(screen.getByRole('button', { name: 'Send' }))
    expect(await screen.findByText('Invalid email address: carol')).toBeTruthy()
    expect(api.sendEmail).not.toHaveBeenCalled()
  })

  it('a forward brings the original’s files, fetched and listed; one that cannot be fetched is named', async () => {
    const bytes = { '/a/1': 'a,b\n', '/a/2': null }
    // Answers shaped like fetch's, with the page's own Blob (the test runner's Response makes other ones).
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url) =>
        bytes[url] === null ? { ok: false, status: 404 } : { ok: true, status: 200, blob: async () => new Blob([bytes[url]], { type: 'text/plain' }) },
      ),
    )
    const { router } = await mountAt('/mail-accounts')
    useDraftStore().hand({
      account_id: '3',
      to: '',
      cc: '',
      subject: 'Fwd: Numbers',
      body: 'forwarded text',
      attachments: [
        { url: '/a/1', filename: 'numbers.csv', content_type: 'text/csv' },
        { url: '/a/2', filename: 'gone.pdf', content_type: 'application/pdf' },
      ],
    })
    await router.push('/compose?account=3')
    const list = await screen.findByRole('list', { name: 'Attached files' })
    expect(within(list).getAllByRole('listitem').map((item) => item.querySelector('span').textContent.trim())).toEqual(['numbers.csv'])
    expect(await screen.findByText('Failed to attach gone.pdf')).toBeTruthy()
    await userEvent.type(screen.getByLabelText('To'), 'bob@example.org')
    await userEvent.click(screen.getByRole('button', { name: 'Send' }))
    await waitFor(() => expect(api.sendEmail).toHaveBeenCalled())
    const [file] = api.sendEmail.mock.calls[0][1].attachments
    const text = await new Promise((resolve) => {
      const reader = new FileReader()
      reader.onload = () => resolve(reader.result)
      reader.readAsText(file)
    })
    expect([file.name, file.type, text]).toEqual(['numbers.csv', 'text/csv', 'a,b\n'])
    expect(api.sendEmail.mock.calls[0][1].reply_to_uid).toBeUndefined()
    vi.unstubAllGlobals()
  })

  it('a reply prepared on the mailbox page fills the form once and is sent as a reply', async () => {
    const { router } = await mountAt('/mail-accounts')
    useDraftStore().hand({
      account_id: '3',
      to: 'alice@example.org',
      cc: 'carol@example.org',
      subject: 'Re: Plans',
      body: '\n\n> quoted',
      reply_to_uid: 42,
      reply_folder: 'Work/2025',
    })
    await router.push('/compose?account=3')
    await waitFor(() => expect(screen.getByLabelText('To').value).toBe('alice@example.org'))
    expect(screen.getByLabelText('Cc').value).toBe('carol@example.org')
    expect(screen.getByLabelText('Subject').value).toBe('Re: Plans')
    expect(screen.getByLabelText('Body').value).toBe('\n\n> quoted')
    await userEvent.type(screen.getByLabelText('Body'), 'Sounds good')
    await userEvent.click(screen.getByRole('button', { name: 'Send' }))
    await waitFor(() => expect(api.sendEmail).toHaveBeenCalled())
    expect(api.sendEmail.mock.calls[0][1]).toEqual(expect.objectContaining({ reply_to_uid: 42, reply_folder: 'Work/2025', subject: 'Re: Plans' }))
    expect(useDraftStore().pending).toBeNull()
  })
})
