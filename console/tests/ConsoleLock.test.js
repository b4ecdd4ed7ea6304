// @vitest-environment jsdom
// The whole console against a stubbed server: the real API client, so a refusal travels the way
// it does in the browser, from the answer to the locked page.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { cleanup, screen, waitFor, within } from '@testing-library/vue'
import userEvent from '@testing-library/user-event'
import { mountApp } from './support/mountPage.js'

const LOCKED = 'console locked: open the link that KVT Server printed when it started'
const CHROMIUM = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36'
const FIREFOX = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:133.0) Gecko/20100101 Firefox/133.0'

/** @type {Array<{ method: string, path: string }>} */
let requests
/** @type {(method: string, path: string) => [number, unknown]} */
let answer

const json = (status, body) => new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } })

beforeEach(() => {
  requests = []
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.stubGlobal('fetch', async (url, init) => {
    const path = String(url).split('?')[0]
    requests.push({ method: init?.method ?? 'GET', path })
    if (path === '/api/status') return json(200, { data: { status: 'healthy' } })
    return json(...answer(init?.method ?? 'GET', path))
  })
})
afterEach(() => {
  cleanup()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

const lockedPage = () => screen.findByRole('heading', { name: 'Console locked', level: 1 })

describe('locked console', () => {
  it('a page refused as locked gives way to the locked page, which says where the link is', async () => {
    answer = () => [401, { error: LOCKED }]
    await mountApp('/mail-accounts')
    await lockedPage()
    const main = screen.getByRole('main')
    expect(within(main).getByText(LOCKED)).toBeTruthy()
    expect(main.textContent).toMatch(/terminal where KVT Server was started/)
    expect(main.textContent).toMatch(/Windows, in KVT Server's console window/)
    expect(main.textContent).toContain(`${window.location.origin}/?key=…`)
    // The page and its frame are gone, and so is any notification of the failure.
    expect(screen.queryByTestId('sidebar')).toBeNull()
    expect(screen.queryByRole('alert')).toBeNull()
    // The status poll is no console call: it went on.
    expect(requests.some((r) => r.path === '/api/status')).toBe(true)
  })

  it.each([
    ['another refusal', 401, { error: 'unauthorized' }],
    ['a failure of the server', 500, { error: 'console locked' }],
  ])('%s does not lock the console', async (_, status, body) => {
    answer = () => [status, body]
    await mountApp('/extensions')
    await screen.findByTestId('tokens-error')
    expect(screen.queryByRole('heading', { name: 'Console locked' })).toBeNull()
    expect(screen.getByTestId('sidebar')).toBeTruthy()
  })
})

describe('console sessions on the API settings page', () => {
  const sessions = [
    { id: 'a', created_at: '2026-12-18T09:00:00Z', last_used_at: '2026-12-18T10:00:00Z', user_agent: FIREFOX, current: false },
    { id: 'b', created_at: '2026-12-18T09:30:00Z', last_used_at: '2026-12-18T10:05:00Z', user_agent: CHROMIUM, current: true },
  ]
  let signedOut
  beforeEach(() => {
    signedOut = false
    answer = (method, path) => {
      if (signedOut) return [401, { error: LOCKED }]
      if (path === '/server/settings') return [200, { enabled: true, has_token: false }]
      if (path === '/server/sessions' && method === 'GET') return [200, { sessions }]
      if (path === '/server/sessions' && method === 'DELETE') {
        signedOut = true
        return [200, { message: 'Signed out everywhere', ended: 2 }]
      }
      return [404, { error: 'not found' }]
    }
  })

  it('lists each browser by a readable name and marks this one', async () => {
    await mountApp('/settings/api')
    const rows = await screen.findAllByTestId('session-row')
    expect(rows.map((row) => row.querySelector('p').textContent.replace(/\s+/g, ' ').trim())).toEqual([
      'Firefox on Windows',
      'Chrome on Linux this browser',
    ])
    // The full-access token is called so, and what it opens is said.
    expect(screen.getByRole('heading', { name: 'Full-access token' })).toBeTruthy()
    expect(screen.getByTestId('full-access-help').textContent).toMatch(/every account, with every scope, to any extension/)
  })

  it('signs out everywhere only when confirmed, and then shows the locked page', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false)
    await mountApp('/settings/api')
    await screen.findAllByTestId('session-row')
    await userEvent.click(screen.getByRole('button', { name: 'Sign out everywhere' }))
    expect(confirm).toHaveBeenCalledTimes(1)
    expect(requests.filter((r) => r.method === 'DELETE')).toEqual([])
    expect(screen.queryByRole('heading', { name: 'Console locked' })).toBeNull()

    confirm.mockReturnValue(true)
    await userEvent.click(screen.getByRole('button', { name: 'Sign out everywhere' }))
    await lockedPage()
    expect(requests.filter((r) => r.method === 'DELETE')).toEqual([{ method: 'DELETE', path: '/server/sessions' }])
    expect(within(screen.getByRole('main')).getByText(LOCKED)).toBeTruthy()
  })

  it('a failed sign-out says so and leaves the console open', async () => {
    vi.spyOn(window, 'confirm').mockReturnValue(true)
    const base = answer
    answer = (method, path) => (method === 'DELETE' ? [500, { error: 'database is locked' }] : base(method, path))
    await mountApp('/settings/api')
    await screen.findAllByTestId('session-row')
    await userEvent.click(screen.getByRole('button', { name: 'Sign out everywhere' }))
    await screen.findByText('Failed to sign out everywhere: database is locked')
    expect(screen.queryByRole('heading', { name: 'Console locked' })).toBeNull()
  })
})
