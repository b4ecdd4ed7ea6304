// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { cleanup, screen, waitFor, within } from '@testing-library/vue'
import userEvent from '@testing-library/user-event'
import { api } from '../src/api/client.js'
import { apiError, mountAt } from './support/mountPage.js'

vi.mock('../src/api/client.js', () => ({
  api: {
    listMailAccounts: vi.fn(),
    listTokens: vi.fn(),
    getTokenUsage: vi.fn(),
    createToken: vi.fn(),
    revokeToken: vi.fn(),
  },
}))

const TOKEN = 'k7Qw2-secret-token-text-44-characters-long_x'
const home = { id: 2, name: 'Home', email: 'me@example.org', imap_host: 'imap.example.org', imap_port: 993 }
const work = { id: 3, name: 'Work', email: 'me@work.example', imap_host: 'imap.work.example', imap_port: 993 }
const notifier = {
  id: 7, name: 'Notifier', extension_id: 'ext-notify', scopes: ['read'], accounts: [3], created_at: '2026-12-01T10:00:00Z',
  expires_at: null, last_used_at: null, last_four: 'x9Yz',
}
const days = Array.from({ length: 14 }, (_, i) => `2026-12-${String(5 + i).padStart(2, '0')}`)
const zeros = () => Array(14).fill(0)

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {})
  api.listMailAccounts.mockResolvedValue([home, work])
  api.listTokens.mockResolvedValue([notifier])
  api.getTokenUsage.mockResolvedValue({ days, usage: { 7: { ok: [...zeros().slice(1), 5], refused: [2, ...zeros().slice(1)] } } })
})
afterEach(() => {
  cleanup()
  vi.clearAllMocks()
  vi.restoreAllMocks()
})

const card = async (name) => (await screen.findByRole('heading', { name })).closest('[data-testid="token-card"]')

describe('extensions page', () => {
  it('lists a token with its accounts by name, the last four of it and its calls per day as a table', async () => {
    await mountAt('/extensions')
    const notifierCard = await card('Notifier')
    await within(notifierCard).findByText('Work')
    expect(within(notifierCard).getByText('…x9Yz')).toBeTruthy()
    expect(within(notifierCard).getByText('ext-notify')).toBeTruthy()
    expect(within(notifierCard).getAllByText('Never')).toHaveLength(2)
    const table = within(notifierCard).getByRole('table', { name: 'Calls per day with Notifier' })
    const rows = within(table)
      .getAllByRole('row')
      .slice(1)
      .map((row) => [...row.children].map((cell) => cell.textContent))
    expect(rows).toHaveLength(14)
    expect(rows[0]).toEqual(['Dec 5', '0', '2'])
    expect(rows[1]).toEqual(['Dec 6', '0', '0'])
    expect(rows[13]).toEqual(['Dec 18', '5', '0'])
    expect(within(notifierCard).getByTestId('usage-summary').textContent).toMatch(/5 ok\s*2 refused/)
  })

  it('shows a new token once, with a copy button, and the list without it', async () => {
    const created = { ...notifier, id: 8, name: 'Reader', extension_id: 'ext-read', accounts: [2], last_four: TOKEN.slice(-4), token: TOKEN }
    api.createToken.mockResolvedValue(created)
    const writeText = vi.fn().mockResolvedValue(undefined)
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
    const { router } = await mountAt('/extensions')
    await card('Notifier')

    await userEvent.type(screen.getByLabelText('Name'), 'Reader')
    await userEvent.type(screen.getByLabelText('Extension ID'), 'ext-read')
    await userEvent.click(screen.getByLabelText(/Send mail/))
    await userEvent.click(screen.getByLabelText('Only these accounts'))
    await userEvent.click(await screen.findByLabelText(/Home/))
    api.listTokens.mockResolvedValue([notifier, { ...created, token: undefined }])
    await userEvent.click(screen.getByRole('button', { name: 'Create token' }))

    expect(api.createToken).toHaveBeenCalledWith({ name: 'Reader', extension_id: 'ext-read', scopes: ['read', 'send'], accounts: [2], expires_at: null })
    const shown = await screen.findByTestId('new-token')
    expect(within(shown).getByTestId('new-token-value').textContent).toBe(TOKEN)
    expect(within(shown).getByText(/will not be shown again/)).toBeTruthy()
    await userEvent.click(within(shown).getByRole('button', { name: 'Copy token' }))
    expect(writeText).toHaveBeenCalledWith(TOKEN)
    await within(shown).findByRole('button', { name: 'Copied' })
    // The form is empty again; the list shows the new token by its last four only.
    expect(screen.getByLabelText('Name').value).toBe('')
    const readerCard = await card('Reader')
    expect(within(readerCard).getByText(`…${TOKEN.slice(-4)}`)).toBeTruthy()
    expect(within(readerCard).queryByText(TOKEN)).toBeNull()

    // Elsewhere and back: the token is gone for good, and the console never stored it.
    await router.push('/logs')
    await waitFor(() => expect(screen.queryByTestId('new-token')).toBeNull())
    await router.push('/extensions')
    await card('Reader')
    expect(screen.queryByText(TOKEN)).toBeNull()
    expect(JSON.stringify({ ...localStorage })).not.toContain(TOKEN)
    expect(JSON.stringify({ ...sessionStorage })).not.toContain(TOKEN)
  })

  it.each([
    // The server's refusal of one field is shown beside that field, which is marked invalid.
    ['a refused field', apiError(400, 'extension_id must be a browser extension id'), 'Extension ID', 'extension_id must be a browser extension id'],
    ['a refusal of no field', apiError(400, 'too many tokens'), null, 'too many tokens'],
    ['a failure of the server', apiError(500, 'database is locked'), null, 'database is locked'],
  ])('%s is shown where it belongs, and nothing is created', async (_, failure, label, text) => {
    api.createToken.mockRejectedValue(failure)
    await mountAt('/extensions')
    await card('Notifier')
    await userEvent.type(screen.getByLabelText('Name'), 'Reader')
    await userEvent.type(screen.getByLabelText('Extension ID'), 'bad id')
    await userEvent.click(screen.getByRole('button', { name: 'Create token' }))
    if (label) {
      const field = screen.getByLabelText(label)
      await waitFor(() => expect(field.getAttribute('aria-invalid')).toBe('true'))
      expect(document.getElementById(field.getAttribute('aria-describedby')).textContent).toBe(text)
    } else {
      expect((await screen.findByTestId('token-form-error')).textContent).toBe(text)
    }
    expect(screen.queryByTestId('new-token')).toBeNull()
    // What was typed stays, to be corrected.
    expect(screen.getByLabelText('Name').value).toBe('Reader')
  })

  it('checks what it can before asking the server', async () => {
    await mountAt('/extensions')
    await card('Notifier')
    await userEvent.click(screen.getByLabelText(/Read mail/))
    await userEvent.click(screen.getByRole('button', { name: 'Create token' }))
    for (const [label, text] of [['Name', 'Give the token a name'], ['Extension ID', 'Enter the extension’s id']]) {
      const field = screen.getByLabelText(label)
      expect(document.getElementById(field.getAttribute('aria-describedby')).textContent).toBe(text)
    }
    expect(screen.getByText('Choose at least one scope')).toBeTruthy()
    expect(api.createToken).not.toHaveBeenCalled()
  })

  it('revokes only when confirmed', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false)
    api.revokeToken.mockResolvedValue({ message: 'Token revoked' })
    await mountAt('/extensions')
    const notifierCard = await card('Notifier')
    await userEvent.click(within(notifierCard).getByRole('button', { name: 'Revoke Notifier' }))
    expect(confirm).toHaveBeenCalledWith('Revoke the token “Notifier”? The extension ext-notify loses access at once.')
    expect(api.revokeToken).not.toHaveBeenCalled()

    confirm.mockReturnValue(true)
    api.listTokens.mockResolvedValue([])
    await userEvent.click(within(notifierCard).getByRole('button', { name: 'Revoke Notifier' }))
    expect(api.revokeToken).toHaveBeenCalledWith(7)
    await screen.findByText('No extension tokens yet')
    await screen.findByText('Token revoked')
  })
})
