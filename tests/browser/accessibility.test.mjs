// Every page of the console, and its slide-in panels, checked with axe-core at WCAG 2.2 AA in
// both themes; the mailbox, its panel and the account cards are used with the keyboard alone.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { axeViolations, eventually, launchBrowser, openPage, peerAccount, startWorld, stopWorld } from './harness.mjs'

describe('accessibility', () => {
  // `stranger` never opened the console link: it sees the locked page.
  let peers, server, browser, stranger, account
  before(async () => {
    ;({ peers, server, browser } = await startWorld({ messages: 25 }))
    stranger = await launchBrowser()
    account = await server.api.createAccount(peerAccount(peers, { name: 'Peer inbox' }))
    await server.api.createAccount(peerAccount(peers, { name: 'Wrong password', email: 'wrong@example.com', app_password: 'nope' }))
    // An audit row, so the log page shows its table.
    await server.api.publicGet({ account_id: peers.user, extension_id: 'ext', extension_version: '1' })
    // A token with a call on its chart.
    await server.api.enableApi(true)
    const { token } = await server.api.createToken({ name: 'Notifier', extension_id: 'ext', scopes: ['read'], accounts: [account.id], expires_at: null })
    await server.api.publicGet({ account_id: peers.user, extension_id: 'ext', extension_version: '1' }, token)
  })
  after(async () => {
    await stranger?.close()
    await stopWorld({ peers, server, browser })
  })

  let tokensMade = 0
  // Each view: the address, what shows it is ready, and what to open on it before checking.
  const views = () => [
    { name: 'dashboard', path: '/', ready: (page) => page.getByText('Peer inbox').first().waitFor() },
    { name: 'mail accounts', path: '/mail-accounts', ready: (page) => page.getByTestId('account-card').first().waitFor() },
    {
      name: 'account form',
      path: '/mail-accounts',
      ready: async (page) => {
        await page.getByRole('button', { name: 'Add Account' }).click()
        await page.getByRole('dialog').waitFor()
      },
    },
    { name: 'mailbox', path: `/mail-accounts/${account.id}/emails`, ready: (page) => page.getByTestId('message-row').first().waitFor() },
    {
      name: 'message panel',
      path: `/mail-accounts/${account.id}/emails`,
      ready: async (page) => {
        await page.getByTestId('message-row').filter({ hasText: peers.subjects.plain }).click()
        await page.getByTestId('panel-content').waitFor()
        await page.getByTestId('view-menu').click()
      },
    },
    { name: 'mailbox failure', path: '/mail-accounts/0/emails', ready: (page) => page.getByText('Account not found').waitFor() },
    { name: 'compose', path: '/compose', ready: (page) => page.getByLabel('From Account').waitFor() },
    { name: 'API settings', path: '/settings/api', ready: (page) => page.getByText('Public API', { exact: true }).first().waitFor() },
    { name: 'extensions', path: '/extensions', ready: (page) => page.getByTestId('token-card').first().waitFor() },
    {
      name: 'token form errors',
      path: '/extensions',
      ready: async (page) => {
        await page.getByLabel(/Read mail/).uncheck()
        await page.getByRole('button', { name: 'Create token' }).click()
        await page.getByText('Give the token a name').waitFor()
        await page.getByText('Choose at least one scope').waitFor()
      },
    },
    {
      name: 'new token',
      path: '/extensions',
      ready: async (page) => {
        await page.getByLabel('Name').fill(`Reader ${++tokensMade}`)
        await page.getByLabel('Extension ID').fill('ext-reader')
        await page.getByRole('button', { name: 'Create token' }).click()
        await page.getByTestId('new-token').waitFor()
      },
    },
    { name: 'locked', path: '/', browser: () => stranger, ready: (page) => page.getByRole('heading', { name: 'Console locked' }).waitFor() },
    { name: 'audit logs', path: '/logs', ready: (page) => page.getByTestId('log-row').first().waitFor() },
    {
      name: 'log details',
      path: '/logs',
      ready: async (page) => {
        await page.getByTitle('View details').first().click()
        await page.getByRole('dialog').waitFor()
      },
    },
  ]

  for (const dark of [false, true]) {
    it(`has no WCAG 2.2 AA violations on any page, ${dark ? 'dark' : 'light'} theme`, async () => {
      const found = {}
      for (const view of views()) {
        const page = await openPage(view.browser?.() ?? browser, server.url + view.path, { dark })
        await view.ready(page)
        const violations = await axeViolations(page)
        if (violations.length > 0) found[view.name] = violations
        await page.close()
      }
      assert.deepEqual(found, {}, JSON.stringify(found, null, 2))
    })
  }

  it('the dark theme’s notifications are opaque', async () => {
    const page = await openPage(browser, `${server.url}/mail-accounts`, { dark: true })
    const card = page.getByTestId('account-card').filter({ hasText: 'Wrong password' })
    await card.getByRole('button', { name: 'Test IMAP connection' }).click()
    const toast = page.locator('[role="alert"][data-type="error"]').first()
    await toast.waitFor()
    const { background, opacity } = await toast.evaluate((el) => ({
      background: getComputedStyle(el).backgroundColor,
      opacity: getComputedStyle(el).opacity,
    }))
    // No alpha in the colour (rgba(..., 0.6) or oklch(... / 0.6)) and none on the element.
    assert.doesNotMatch(background, /\/\s*0?\.\d|rgba\([^)]*,\s*0?\.\d+\)|transparent/, background)
    assert.equal(opacity, '1')
    await page.close()
  })

  it('the mailbox works from the keyboard alone', async () => {
    const page = await openPage(browser, `${server.url}/mail-accounts/${account.id}/emails`)
    const rows = page.getByTestId('message-row')
    await rows.first().waitFor()
    // Tab from the search button reaches the first row; Down moves to the next.
    await page.getByRole('button', { name: 'Search', exact: true }).focus()
    await page.keyboard.press('Tab')
    const focusedRow = () => page.evaluate(() => document.activeElement.closest('[data-testid="message-row"]')?.innerText ?? null)
    assert.equal(await focusedRow(), await rows.nth(0).innerText())
    await page.keyboard.press('ArrowDown')
    assert.equal(await focusedRow(), await rows.nth(1).innerText())
    await page.keyboard.press('ArrowUp')

    // Down to the first unread message; Enter opens it, the panel takes the focus, the mark goes.
    const marks = await rows.evaluateAll((all) => all.map((row) => row.getAttribute('data-unread')))
    const index = marks.indexOf('true')
    assert.ok(index >= 0, 'the INBOX has an unread message')
    for (let i = 0; i < index; i++) await page.keyboard.press('ArrowDown')
    const first = rows.nth(index)
    assert.equal(await focusedRow(), await first.innerText())
    // The row reads "Unread", the sender, the subject, the date.
    const subject = (await first.innerText()).split('\n').filter((line) => line.trim() && line !== 'Unread')[1]
    await page.keyboard.press('Enter')
    const dialog = page.getByRole('dialog')
    await dialog.waitFor()
    await eventually(async () => assert.equal((await page.getByTestId('panel-subject').innerText()).trim(), subject))
    assert.equal(await first.getAttribute('data-unread'), 'false')
    await eventually(async () => assert.equal(await page.evaluate(() => !!document.activeElement.closest('[role="dialog"]')), true))
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press('Tab')
      assert.equal(await page.evaluate(() => !!document.activeElement.closest('[role="dialog"]')), true)
    }
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })
    assert.equal(await focusedRow(), await first.innerText())
    await page.close()
  })

  it('account cards are reached with Tab and open with Enter', async () => {
    const page = await openPage(browser, `${server.url}/mail-accounts`)
    await page.getByTestId('account-card').first().waitFor()
    await page.getByRole('button', { name: 'Compose' }).focus()
    await page.keyboard.press('Tab')
    const name = await page.evaluate(() => document.activeElement.closest('[data-testid="account-card"]')?.querySelector('h3')?.innerText)
    assert.ok(name, 'the first card has the focus')
    await page.keyboard.press('Enter')
    await page.waitForURL(/\/mail-accounts\/\d+\/emails$/)
    await page.getByTestId('mailbox-heading').getByText(name).waitFor()
    await page.close()
  })
})
