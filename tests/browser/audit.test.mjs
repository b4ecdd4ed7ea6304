import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { eventually, openPage, peerAccount, startWorld, stopWorld } from './harness.mjs'

describe('audit log page', () => {
  let peers, server, browser
  before(async () => ({ peers, server, browser } = await startWorld({ messages: 4 })))
  after(() => stopWorld({ peers, server, browser }))

  const figure = (page, label) => page.getByTestId(`stat-${label}`).getByTestId('value').innerText().then((t) => t.trim())
  const figures = async (page) => Promise.all(['Total Requests', 'Success', 'Errors', 'Extensions'].map((l) => figure(page, l)))
  const footer = (page) => page.getByTestId('log-footer')
  const tableRows = (page) => page.getByTestId('log-row')

  it('an empty log: zero figures, the empty text and no footer', async () => {
    const page = await openPage(browser, server.url + '/logs')
    await page.getByText('No audit logs yet').waitFor()
    await page.getByText('Logs will appear here when the public API is used').waitFor()
    assert.deepEqual(await figures(page), ['0', '0', '0', '0'])
    assert.equal(await footer(page).count(), 0)
    await page.close()
  })

  it('pages through 120 public requests, newest first, with figures of the page shown', async () => {
    await server.api.createAccount(peerAccount(peers))
    // The 20 oldest rows, in seconds of their own before the other 100.
    const ok = { account_id: peers.user, extension_id: 'ext-ok', extension_version: '2.1', q: peers.search_word }
    const disabled = await server.api.publicGet({ account_id: peers.user, extension_id: 'ext-d', extension_version: '1' })
    assert.equal(disabled.status, 503)
    await server.api.enableApi(true)
    const token = await server.api.regenerateToken()
    for (let i = 0; i < 3; i++) assert.equal((await server.api.publicGet(ok, token)).status, 200)
    assert.equal((await server.api.publicGet({ account_id: peers.user, extension_id: 'ext-c', extension_version: '1' }, 'wrong')).status, 401)
    for (let i = 0; i < 15; i++) {
      assert.equal((await server.api.publicGet({ account_id: peers.user, extension_id: 'ext-b' }, token)).status, 400)
    }
    const second = Math.floor(Date.now() / 1000)
    await eventually(() => assert.ok(Math.floor(Date.now() / 1000) > second + 1))
    for (let i = 0; i < 100; i++) {
      const answer = await server.api.publicGet({ account_id: 'nobody@example.com', extension_id: 'ext-a', extension_version: '1.0' }, token)
      assert.equal(answer.status, 404)
    }

    const page = await openPage(browser, server.url + '/logs')
    await footer(page).waitFor()
    assert.match(await footer(page).innerText(), /Page 1 of 3 \(120 total\)/)
    assert.equal(await tableRows(page).count(), 50)
    assert.deepEqual(await figures(page), ['120', '0', '50', '1'])
    const previous = footer(page).getByRole('button', { name: 'Previous page' })
    const next = footer(page).getByRole('button', { name: 'Next page' })
    assert.equal(await previous.isDisabled(), true)

    await next.click()
    await eventually(async () => assert.match(await footer(page).innerText(), /Page 2 of 3/))
    await next.click()
    await eventually(async () => assert.match(await footer(page).innerText(), /Page 3 of 3 \(120 total\)/))
    await eventually(async () => assert.equal(await tableRows(page).count(), 20))
    assert.equal(await next.isDisabled(), true)
    assert.deepEqual(await figures(page), ['120', '3', '17', '4'])

    const colours = Object.fromEntries(
      await Promise.all(
        ['200', '400', '401', '503'].map(async (status) => [
          status,
          await tableRows(page).locator('[data-colour]', { hasText: status }).first().getAttribute('data-colour'),
        ]),
      ),
    )
    assert.deepEqual(colours, { 200: 'green', 400: 'yellow', 401: 'yellow', 503: 'red' })
    assert.match(await tableRows(page).filter({ hasText: 'ext-b' }).first().innerText(), /ext-b\s*v-/)
    await page.close()
  })

  it('shows one request in full in the detail panel', async () => {
    const page = await openPage(browser, server.url + '/logs')
    await footer(page).waitFor()
    await footer(page).getByRole('button', { name: 'Next page' }).click()
    await footer(page).getByRole('button', { name: 'Next page' }).click()
    await eventually(async () => assert.match(await footer(page).innerText(), /Page 3 of 3/))
    const success = tableRows(page).filter({ hasText: 'ext-ok' }).first()
    await success.getByTitle('View details').click()
    const panel = page.getByRole('dialog', { name: 'Log Details' })
    await panel.waitFor()
    const logs = (await server.api.auditLogs(3)).logs
    const record = logs.find((l) => l.extension_id === 'ext-ok')
    const body = await panel.getByTestId('request-body').innerText()
    assert.equal(body, JSON.stringify(JSON.parse(record.request_body), null, 2))
    assert.equal(body.split('\n').length, 6)
    const text = await panel.innerText()
    for (const part of ['Extension ID', 'ext-ok', 'Version', '2.1', 'Request Info', '/api/mails', 'GET', 'Client Info', record.ip_address]) {
      assert.ok(text.includes(part), `${part} missing from the panel`)
    }
    await panel.getByRole('button', { name: 'Close' }).click()
    await panel.waitFor({ state: 'detached' })
    await page.close()
  })

  it('clearing asks first and reloads the same page number', async () => {
    const page = await openPage(browser, server.url + '/logs')
    await footer(page).waitFor()
    await footer(page).getByRole('button', { name: 'Next page' }).click()
    await footer(page).getByRole('button', { name: 'Next page' }).click()
    await eventually(async () => assert.match(await footer(page).innerText(), /Page 3 of 3/))

    page.answerDialogs('dismiss')
    await page.getByRole('button', { name: 'Clear Logs' }).click()
    await eventually(() => assert.equal(page.record.dialogs.length, 1))
    assert.equal(page.record.dialogs[0].message, 'Are you sure you want to clear all audit logs?')
    assert.equal(page.requestsMatching('DELETE', '/server/audit-logs').length, 0)
    assert.equal((await server.api.auditLogs()).total, 120)

    page.answerDialogs('accept')
    await page.getByRole('button', { name: 'Clear Logs' }).click()
    await page.getByText('No audit logs yet').waitFor()
    assert.equal(await footer(page).count(), 0)
    assert.deepEqual(await figures(page), ['0', '0', '0', '0'])
    const reloads = page.requestsMatching('GET', '/server/audit-logs')
    assert.equal(new URL(reloads.at(-1).url).searchParams.get('page'), '3')

    await page.getByRole('button', { name: 'Refresh' }).click()
    await eventually(() => {
      const latest = page.requestsMatching('GET', '/server/audit-logs').at(-1)
      assert.ok(page.requestsMatching('GET', '/server/audit-logs').length > reloads.length)
      assert.equal(new URL(latest.url).searchParams.get('page'), '3')
    })
    await page.close()
  })
})
