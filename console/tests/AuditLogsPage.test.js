// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { cleanup, screen, waitFor, within } from '@testing-library/vue'
import userEvent from '@testing-library/user-event'
import { api } from '../src/api/client.js'
import { deferred, mountAt } from './support/mountPage.js'

vi.mock('../src/api/client.js', () => ({ api: { listAuditLogs: vi.fn(), clearAuditLogs: vi.fn(), listTokens: vi.fn() } }))

beforeEach(() => {
  api.listTokens.mockResolvedValue([{ id: 1, name: 'Notifier' }, { id: 2, name: 'Reader' }])
})
afterEach(() => {
  cleanup()
  vi.clearAllMocks()
})

const row = (id, endpoint) => ({
  id, created_at: '2025-01-05T10:00:00Z', extension_id: 'ext', extension_version: '1', method: 'GET',
  endpoint, response_status: 200, ip_address: '127.0.0.1', user_agent: 'ua', request_body: '',
})
const pageOf = (n) => ({ logs: [row(n, `/api/page-${n}`)], total: 120, total_pages: 3 })

describe('audit log page', () => {
  it('shows the page asked for last when an earlier page answers later', async () => {
    const answers = { 2: deferred(), 3: deferred() }
    api.listAuditLogs.mockImplementation((page) => (page === 1 ? Promise.resolve(pageOf(1)) : answers[page].promise))
    await mountAt('/logs')
    await screen.findByText('/api/page-1')
    const next = screen.getByRole('button', { name: 'Next page' })
    await userEvent.click(next)
    await userEvent.click(next)
    answers[3].resolve(pageOf(3))
    await screen.findByText('/api/page-3')
    answers[2].resolve(pageOf(2))
    await new Promise((r) => setTimeout(r, 20))
    expect(screen.queryByText('/api/page-2')).toBeNull()
    expect(screen.getByText('/api/page-3')).toBeTruthy()
    expect(screen.getByText(/Page 3 of 3/)).toBeTruthy()
  })

  it('filters by token from the first page, and shows each call’s token', async () => {
    api.listAuditLogs.mockImplementation(async (page, _size, token) => ({
      logs: [{ ...row(page, `/api/${token || 'all'}`), token_name: token || 'full-access token' }],
      total: 120,
      total_pages: 3,
    }))
    await mountAt('/logs')
    await screen.findByText('/api/all')
    await userEvent.click(screen.getByRole('button', { name: 'Next page' }))
    await screen.findByText(/Page 2 of 3/)
    const filter = screen.getByLabelText('Token')
    await waitFor(() => expect(within(filter).getAllByRole('option').map((o) => o.textContent)).toEqual(['All', 'full-access token', 'Notifier', 'Reader']))

    await userEvent.selectOptions(filter, 'Reader')
    await screen.findByText('/api/Reader')
    expect(api.listAuditLogs).toHaveBeenLastCalledWith(1, 50, 'Reader')
    expect(screen.getByTestId('log-token').textContent).toBe('Reader')
    await userEvent.selectOptions(filter, 'All')
    await screen.findByText('/api/all')
    expect(api.listAuditLogs).toHaveBeenLastCalledWith(1, 50, '')
    expect(screen.getByTestId('log-token').textContent).toBe('full-access token')
  })
})
