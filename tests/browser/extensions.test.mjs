// The Extensions page against the real program: a token made for one extension and one account,
// shown once, used by a public call, counted, found in the audit log, and revoked.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { eventually, openPage, peerAccount, startWorld, stopWorld } from './harness.mjs'

describe('extensions page', () => {
  let peers, server, browser, token
  before(async () => {
    ;({ peers, server, browser } = await startWorld({ messages: 4 }))
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url })
  })
  after(() => stopWorld({ peers, server, browser }))

  const card = (page, name) => page.getByTestId('token-card').filter({ has: page.getByRole('heading', { name, exact: true }) })
  const publicCall = (account, token) =>
    server.api.publicGet({ account_id: account, extension_id: 'ext-notify', extension_version: '1.0' }, token)

  it('makes a token for one extension and one account, shows it once, and it opens only that account', async () => {
    const inbox = await server.api.createAccount(peerAccount(peers, { name: 'Peer inbox' }))
    await server.api.createAccount(peerAccount(peers, { name: 'Other box', email: 'other@example.com' }))
    await server.api.enableApi(true)

    const page = await openPage(browser, server.url)
    await page.getByRole('button', { name: 'Extensions' }).click()
    await page.waitForURL(server.url + '/extensions')
    await page.getByText('No extension tokens yet').waitFor()

    // A refusal of the server is shown beside the field it names.
    const name = page.getByLabel('Name')
    await name.fill('full-access token')
    await page.getByLabel('Extension ID').fill('ext-notify')
    await page.getByRole('button', { name: 'Create token' }).click()
    await page.locator('#token-error-name').getByText('full-access token').waitFor()
    assert.equal(await name.getAttribute('aria-invalid'), 'true')
    assert.equal(await name.getAttribute('aria-describedby'), 'token-error-name')
    assert.deepEqual(await server.api.tokens(), [])

    await name.fill('Notifier')
    await page.getByLabel(/Send mail/).check()
    await page.getByLabel('Only these accounts').check()
    await page.getByLabel(/Peer inbox/).check()
    await page.getByRole('button', { name: 'Create token' }).click()

    const shown = page.getByTestId('new-token')
    await shown.waitFor()
    token = (await shown.getByTestId('new-token-value').innerText()).trim()
    assert.ok(token.length >= 32, token)
    await shown.getByText('it will not be shown again').waitFor()
    await shown.getByRole('button', { name: 'Copy token' }).click()
    await eventually(async () => assert.equal(await page.evaluate(() => navigator.clipboard.readText()), token))

    // Listed by its last four only; the server keeps no way to answer the rest.
    const notifier = card(page, 'Notifier')
    await notifier.getByText(`…${token.slice(-4)}`).waitFor()
    const text = await notifier.innerText()
    for (const part of ['ext-notify', 'Peer inbox', 'read', 'send']) assert.ok(text.includes(part), `${part} missing from the card`)
    assert.ok(!text.includes('Other box'))
    const [record] = await server.api.tokens()
    assert.deepEqual([record.name, record.extension_id, record.scopes, record.accounts], ['Notifier', 'ext-notify', ['read', 'send'], [inbox.id]])
    assert.equal('token' in record, false)

    // The token opens its account, and only that one.
    assert.equal((await publicCall(peers.user, token)).status, 200)
    assert.notEqual((await publicCall('other@example.com', token)).status, 200)

    // Elsewhere and back: the token is not shown again, and the browser kept it nowhere.
    await page.getByRole('button', { name: 'Dashboard' }).click()
    await page.waitForURL(server.url + '/')
    await page.getByRole('button', { name: 'Extensions' }).click()
    await notifier.waitFor()
    assert.equal(await shown.count(), 0)
    assert.equal((await page.content()).includes(token), false)
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }))
    assert.equal(stored.includes(token), false)

    // Today's column counts the call that went through and the one refused; the token was used.
    const today = notifier.getByTestId('usage-table').locator('tbody tr').last()
    await eventually(async () => {
      await page.reload()
      assert.deepEqual(await today.locator('td').allInnerTexts(), ['1', '1'])
    })
    assert.notEqual((await notifier.getByTestId('token-last-used').innerText()).trim(), 'Never')
    await page.close()
  })

  it('the audit log tells the calls of each token apart', async () => {
    const page = await openPage(browser, server.url + '/logs')
    await page.getByTestId('log-row').first().waitFor()
    await page.getByLabel('Token').selectOption('Notifier')
    await eventually(async () => {
      const tokens = await page.getByTestId('log-token').allInnerTexts()
      assert.deepEqual(tokens, ['Notifier', 'Notifier'])
    })
    assert.ok(page.requestsMatching('GET', '/server/audit-logs').some((r) => new URL(r.url).searchParams.get('token') === 'Notifier'))
    await page.close()
  })

  it('revoking asks first; declining keeps the token, confirming ends it', async () => {
    const page = await openPage(browser, server.url + '/extensions')
    const revoke = card(page, 'Notifier').getByRole('button', { name: 'Revoke Notifier' })
    await revoke.waitFor()

    page.answerDialogs('dismiss')
    await revoke.click()
    await eventually(() => assert.equal(page.record.dialogs.length, 1))
    assert.equal(page.record.dialogs[0].message, 'Revoke the token “Notifier”? The extension ext-notify loses access at once.')
    assert.equal(page.requestsMatching('DELETE', '/server/tokens/').length, 0)
    assert.equal((await server.api.tokens()).length, 1)

    page.answerDialogs('accept')
    await revoke.click()
    await page.getByText('No extension tokens yet').waitFor()
    assert.deepEqual(await server.api.tokens(), [])
    assert.notEqual((await publicCall(peers.user, token)).status, 200)
    await page.close()
  })
})
