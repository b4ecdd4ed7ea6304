import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { NARROW, eventually, openPage, peerAccount, startWorld, stopWorld } from './harness.mjs'

describe('dashboard and frame', () => {
  let peers, server, browser
  before(async () => ({ peers, server, browser } = await startWorld({ messages: 4 })))
  after(() => stopWorld({ peers, server, browser }))

  const cardValue = (page, card) => page.getByTestId(card).getByTestId('value').textContent().then((t) => t.trim())

  it('a new database shows zeros, the API disabled and no accounts', async () => {
    const page = await openPage(browser, server.url)
    await page.getByText('No mail accounts configured').waitFor()
    assert.equal(await cardValue(page, 'card-accounts'), '0')
    assert.equal(await cardValue(page, 'card-api'), 'Disabled')
    assert.equal(await cardValue(page, 'card-requests'), '0')
    assert.equal((await page.getByTestId('header-title').textContent()).trim(), 'Home')
    assert.equal(await page.getByRole('button', { name: 'Dashboard' }).getAttribute('aria-current'), 'page')
    assert.equal(await page.getByRole('button', { name: 'Mail Accounts' }).getAttribute('aria-current'), null)
    await eventually(async () =>
      assert.equal((await page.getByTestId('server-health').textContent()).replace(/\s+/g, ' ').trim(), `Online (127.0.0.1:${server.port})`),
    )
    assert.deepEqual(page.record.pageErrors, [])
    await page.getByRole('button', { name: 'Add your first account' }).click()
    await page.waitForURL(server.url + '/mail-accounts')
    await page.close()
  })

  it('counts accounts, the API switch and every audited request; cards and rows lead on', async () => {
    const first = await server.api.createAccount(peerAccount(peers, { name: 'First box', email: 'first@example.com' }))
    await server.api.createAccount(peerAccount(peers, { name: 'Second box', email: 'second@example.com' }))
    await server.api.enableApi(true)
    const token = await server.api.regenerateToken()
    for (let i = 0; i < 3; i++) {
      const answer = await server.api.publicGet({ account_id: 'nobody@example.com', extension_id: 'ext', extension_version: '1' }, token)
      assert.equal(answer.status, 404)
    }

    const page = await openPage(browser, server.url)
    await page.getByText('Second box').waitFor()
    assert.equal(await cardValue(page, 'card-accounts'), '2')
    assert.equal(await cardValue(page, 'card-api'), 'Enabled')
    assert.equal(await cardValue(page, 'card-requests'), '3')
    const names = await page.locator('section li p.font-medium').allTextContents()
    const listed = (await server.api.accounts()).map((a) => a.name)
    assert.deepEqual(names, listed)

    // The whole card is the link, not only its footer.
    await page.getByTestId('card-api').getByText('Public API').click()
    await page.waitForURL(server.url + '/settings/api')
    await page.goBack()
    await page.getByText('First box').click()
    await page.waitForURL(`${server.url}/mail-accounts/${first.id}/emails`)
    assert.equal(await page.getByRole('button', { name: 'Mail Accounts' }).getAttribute('aria-current'), 'page')
    assert.equal(await page.getByRole('button', { name: 'Dashboard' }).getAttribute('aria-current'), null)
    await page.goBack()
    await page.getByRole('button', { name: 'Add Account' }).click()
    await page.waitForURL(server.url + '/mail-accounts')
    await page.close()
  })

  it('one failing call leaves the page as if the server held nothing', async () => {
    const page = await openPage(browser, 'about:blank')
    await page.route('**/server/audit-logs**', (route) =>
      route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"disk full"}' }),
    )
    const logged = []
    page.on('console', (m) => m.type() === 'error' && logged.push(m.text()))
    await page.goto(server.url)
    await page.getByText('No mail accounts configured').waitFor()
    assert.equal(await cardValue(page, 'card-accounts'), '0')
    assert.equal(await cardValue(page, 'card-api'), 'Disabled')
    assert.equal(await cardValue(page, 'card-requests'), '0')
    assert.ok(logged.some((t) => t.startsWith('Failed to load dashboard data:')), logged.join('\n'))
    assert.equal(await page.locator('[role="alert"]').count(), 0)
    await page.close()
  })

  it('a path that matches no route shows the frame titled Dashboard with no page', async () => {
    const page = await openPage(browser, server.url + '/nothing')
    await page.getByTestId('header-title').waitFor()
    assert.equal((await page.getByTestId('header-title').textContent()).trim(), 'Dashboard')
    assert.equal((await page.locator('main').innerText()).trim(), '')
    for (const label of ['Dashboard', 'Mail Accounts', 'API Settings', 'Audit Logs']) {
      assert.equal(await page.getByRole('button', { name: label }).getAttribute('aria-current'), null)
    }
    await page.close()
  })

  it('the theme starts light, is stored when toggled and survives a reload', async () => {
    const page = await openPage(browser, server.url)
    await page.evaluate(() => localStorage.clear())
    await page.reload()
    const isDark = () => page.evaluate(() => document.documentElement.classList.contains('dark'))
    await page.getByTestId('theme-toggle').waitFor()
    assert.equal(await isDark(), false)
    await page.getByTestId('theme-toggle').click()
    assert.equal(await isDark(), true)
    assert.equal(await page.evaluate(() => localStorage.getItem('darkMode')), 'true')
    await page.reload()
    await page.getByTestId('theme-toggle').waitFor()
    assert.equal(await isDark(), true)
    await page.getByTestId('theme-toggle').click()
    assert.equal(await page.evaluate(() => localStorage.getItem('darkMode')), 'false')
    await page.reload()
    await page.getByTestId('theme-toggle').waitFor()
    assert.equal(await isDark(), false)
    await page.close()
  })

  it('on a narrow window the sidebar lies over the page and hides after navigating', async () => {
    const page = await openPage(browser, server.url, { viewport: NARROW })
    const sidebar = page.getByTestId('sidebar')
    const backdrop = page.getByTestId('sidebar-backdrop')
    const onScreen = async () => {
      const box = await sidebar.boundingBox()
      return box.x + box.width > 0
    }
    await backdrop.waitFor()
    assert.equal(await sidebar.getAttribute('data-open'), 'true')
    await eventually(async () => assert.equal(await onScreen(), true))

    await page.getByRole('button', { name: 'Audit Logs' }).click()
    await page.waitForURL(server.url + '/logs')
    await backdrop.waitFor({ state: 'detached' })
    await eventually(async () => assert.equal(await onScreen(), false))

    await page.getByTestId('menu-button').click()
    await backdrop.waitFor()
    await eventually(async () => assert.equal(await onScreen(), true))
    await backdrop.click({ position: { x: 370, y: 400 } })
    await backdrop.waitFor({ state: 'detached' })
    assert.equal(await sidebar.getAttribute('data-open'), 'false')
    await page.close()
  })

  it('the health badge turns Offline without an answer and back on refresh; a double press asks once', async () => {
    const page = await openPage(browser, server.url)
    const badge = page.getByTestId('server-health')
    await eventually(async () => assert.match(await badge.innerText(), /Online/))
    await page.route('**/api/status', (route) => route.abort('connectionrefused'))
    const refresh = page.getByRole('button', { name: 'Check server status' })
    await refresh.click()
    await eventually(async () => assert.equal((await badge.innerText()).trim(), 'Offline'))
    await page.unroute('**/api/status')

    await eventually(async () => assert.equal(await refresh.isDisabled(), false))
    const before = page.requestsMatching('GET', '/api/status').length
    await refresh.click()
    await refresh.click({ force: true })
    await eventually(async () => assert.match(await badge.innerText(), /Online/))
    await eventually(async () => assert.equal(await refresh.isDisabled(), false))
    assert.equal(page.requestsMatching('GET', '/api/status').length - before, 1)
    await page.close()
  })
})
