// The console opens only for the browser that opened the link the program printed at start.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { eventually, launchBrowser, openConsoleLink, openPage, startWorld, stopWorld } from './harness.mjs'
import { browserName } from '../../console/src/lib/userAgent.js'

const LOCKED = 'console locked: open the link that KVT Server printed when it started'

describe('locked console', () => {
  let server, browser
  before(async () => ({ server, browser } = await startWorld()))
  after(() => stopWorld({ server, browser }))

  const lockedHeading = (page) => page.getByRole('heading', { name: 'Console locked', level: 1 })

  it('a browser without the link sees the locked page; the link opens the console', async () => {
    assert.ok(server.consoleLink, 'the program printed the "Console:" line')
    assert.match(server.consoleLink, new RegExp(`^${server.url}/\\?key=.+`))
    const stranger = await launchBrowser()
    try {
      const page = await openPage(stranger, server.url + '/mail-accounts')
      await lockedHeading(page).waitFor()
      await page.getByRole('main').getByText(LOCKED, { exact: true }).waitFor()
      await page.getByText('in the terminal where KVT Server was started').waitFor()
      assert.equal(await page.getByTestId('sidebar').count(), 0)
      // The status endpoint is open to all, so the shell's poll goes on.
      assert.ok(page.requestsMatching('GET', '/api/status').length >= 1)

      await page.goto(server.consoleLink)
      await page.waitForURL(server.url + '/')
      await page.getByTestId('sidebar').waitFor()
      assert.equal(await lockedHeading(page).count(), 0)
    } finally {
      await stranger.close()
    }
  })

  it('lists this browser among the sessions; signing out everywhere locks every browser until the link is opened again', async () => {
    const other = await launchBrowser()
    try {
      await openConsoleLink(other, server)
      const page = await openPage(browser, server.url + '/settings/api')
      const current = page.getByTestId('session-row').filter({ hasText: 'this browser' })
      await current.waitFor()
      const name = browserName(await page.evaluate(() => navigator.userAgent))
      assert.ok((await current.innerText()).includes(name), `${name} missing from ${await current.innerText()}`)
      // At least this browser, the other one and the harness's own calls; one of them is this one.
      assert.ok((await page.getByTestId('session-row').count()) >= 3)
      assert.equal(await current.count(), 1)
      const otherPage = await openPage(other, server.url + '/')
      await otherPage.getByTestId('sidebar').waitFor()

      const signOut = page.getByRole('button', { name: 'Sign out everywhere' })
      page.answerDialogs('dismiss')
      await signOut.click()
      await eventually(() => assert.equal(page.record.dialogs.length, 1))
      assert.equal(page.requestsMatching('DELETE', '/server/sessions').length, 0)

      page.answerDialogs('accept')
      await signOut.click()
      await lockedHeading(page).waitFor()
      // The server ended the sessions, not only this page's view of them.
      await page.reload()
      await lockedHeading(page).waitFor()
      await otherPage.reload()
      await lockedHeading(otherPage).waitFor()
      assert.equal((await server.api.call('GET', '/server/mail-accounts')).status, 401)

      await page.goto(server.consoleLink)
      await page.waitForURL(server.url + '/')
      await page.getByTestId('sidebar').waitFor()
      await page.close()
    } finally {
      await other.close()
    }
  })
})
