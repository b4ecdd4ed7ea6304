// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useAppStore } from '../src/stores/app.js'

function answer(status, body) {
  return Promise.resolve(new Response(body === undefined ? '' : JSON.stringify(body), { status }))
}

beforeEach(() => {
  localStorage.clear()
  document.documentElement.classList.remove('dark')
  setActivePinia(createPinia())
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('app store theme', () => {
  it.each([
    [null, false],
    ['true', true],
    ['false', false],
    ['TRUE', false],
    ['1', false],
  ])('stored %s starts with darkMode %s and applies it at once', (stored, dark) => {
    if (stored !== null) localStorage.setItem('darkMode', stored)
    const app = useAppStore()
    expect(app.darkMode).toBe(dark)
    expect(app.isDark).toBe(dark)
    expect(document.documentElement.classList.contains('dark')).toBe(dark)
  })

  it('toggling flips the theme, stores it and applies it', () => {
    const app = useAppStore()
    app.toggleDarkMode()
    expect(localStorage.getItem('darkMode')).toBe('true')
    expect(document.documentElement.classList.contains('dark')).toBe(true)
    app.toggleDarkMode()
    expect(localStorage.getItem('darkMode')).toBe('false')
    expect(document.documentElement.classList.contains('dark')).toBe(false)
  })

  it('the sidebar starts open and toggles', () => {
    const app = useAppStore()
    expect(app.sidebarOpen).toBe(true)
    app.toggleSidebar()
    expect(app.sidebarOpen).toBe(false)
  })
})

describe('app store server status', () => {
  it('keeps the data member of a successful answer', async () => {
    const data = { status: 'healthy', server: { host: '127.0.0.1', port: 8080 } }
    const fetch = vi.fn(() => answer(200, { success: true, data }))
    vi.stubGlobal('fetch', fetch)
    const app = useAppStore()
    await app.fetchServerStatus()
    expect(app.serverStatus).toEqual(data)
    expect(fetch).toHaveBeenCalledWith('/api/status', expect.objectContaining({ method: 'GET' }))
  })

  it.each([
    ['an error status', () => answer(500, { error: 'boom' })],
    ['no answer', () => Promise.reject(new TypeError('Failed to fetch'))],
  ])('after %s it is null, logged, and the call does not fail', async (_, reply) => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {})
    vi.stubGlobal('fetch', vi.fn(() => answer(200, { success: true, data: { status: 'healthy' } })))
    const app = useAppStore()
    await app.fetchServerStatus()
    vi.stubGlobal('fetch', vi.fn(reply))
    await expect(app.fetchServerStatus()).resolves.toBeUndefined()
    expect(app.serverStatus).toBeNull()
    expect(logged).toHaveBeenCalledWith('Failed to fetch server status:', expect.anything())
  })
})
