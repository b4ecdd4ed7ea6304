import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { eventually, expectToast, openPage, peerAccount, startWorld, stopWorld } from './harness.mjs'

describe('compose page', () => {
  let peers, server, browser, sender, receiveOnly
  before(async () => ({ peers, server, browser } = await startWorld({ messages: 4 })))
  after(() => stopWorld({ peers, server, browser }))

  const sendButton = (page) => page.getByTestId('send-button')

  it('without an account that can send it points to the accounts page', async () => {
    await server.api.createAccount(peerAccount(peers, { name: 'No SMTP yet', email: 'nosmtp@example.com', smtp_host: '' }))
    const page = await openPage(browser, server.url + '/compose')
    await page.getByText('No mail accounts with SMTP configured.').waitFor()
    assert.equal(await sendButton(page).isDisabled(), true)
    await page.getByRole('button', { name: 'Configure Accounts' }).click()
    await page.waitForURL(server.url + '/mail-accounts')
    await page.close()
  })

  it('checks the form in order before anything is sent', async () => {
    receiveOnly = (await server.api.accounts())[0]
    sender = await server.api.createAccount(peerAccount(peers, { name: 'Sender' }))
    const page = await openPage(browser, server.url + '/compose')
    const from = page.getByLabel('From Account')
    await from.waitFor()
    assert.equal(await from.inputValue(), String(sender.id))
    assert.deepEqual((await from.locator('option').allTextContents()).map((t) => t.trim()), [`Sender (${peers.user})`])

    const cases = [
      [{ to: '' }, 'Please enter a recipient'],
      [{ to: 'alice@example.com, bob' }, 'Invalid email address: bob'],
      [{ to: 'Alice <alice@example.com>' }, 'Invalid email address: Alice <alice@example.com>'],
      [{ to: 'alice@example.com', subject: '' }, 'Please enter a subject'],
      [{ to: 'alice@example.com', subject: 'Hi', body: '' }, 'Please enter the email body'],
    ]
    for (const [values, message] of cases) {
      await page.getByLabel('To').fill(values.to ?? '')
      await page.getByLabel('Subject').fill(values.subject ?? '')
      await page.getByLabel('Body').fill(values.body ?? '')
      await sendButton(page).click()
      await expectToast(page, message, 'error')
      await page.locator('[role="alert"] button').first().click()
      await page.locator('[role="alert"]').first().waitFor({ state: 'detached' })
    }
    assert.equal(page.requestsMatching('POST', '/send').length, 0)
    assert.equal(await page.getByLabel('Body').getAttribute('placeholder'), 'Your message here...')
    await page.getByLabel('HTML').check()
    assert.equal(await page.getByLabel('Body').getAttribute('placeholder'), '<p>Your HTML content here...</p>')
    await page.close()
  })

  it('sends through the SMTP peer and goes back where it came from', async () => {
    const page = await openPage(browser, server.url + '/mail-accounts')
    await page.getByRole('button', { name: 'Compose' }).click()
    await page.waitForURL(server.url + '/compose')
    await page.getByLabel('To').fill('carol@example.com, dave@example.org')
    await page.getByLabel('Subject').fill('Greetings from the console')
    await page.getByLabel('HTML').check()
    await page.getByLabel('Body').fill('<p>Hello <b>there</b></p>')
    const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith(`/server/mail-accounts/${sender.id}/send`))
    await sendButton(page).click()
    assert.deepEqual((await sent).postDataJSON(), {
      to: 'carol@example.com, dave@example.org',
      subject: 'Greetings from the console',
      body: '<p>Hello <b>there</b></p>',
      html: true,
    })
    await expectToast(page, `Email sent successfully from ${peers.user}`, 'success')
    await page.waitForURL(server.url + '/mail-accounts')

    const delivered = await eventually(() => {
      const message = peers.smtpSessions().flatMap((s) => s.messages).find((m) => m.accepted)
      assert.ok(message, 'the SMTP peer took no message')
      return message
    })
    assert.deepEqual([...delivered.rcpt_tos].sort(), ['carol@example.com', 'dave@example.org'])
    assert.match(Buffer.from(delivered.content, 'base64').toString(), /Greetings from the console/)
    await page.close()
  })

  it('sent from a page opened directly, it stays in the console: the sender’s mailbox', async () => {
    const page = await openPage(browser, server.url + '/compose')
    await page.getByLabel('To').fill('erin@example.com')
    await page.getByLabel('Subject').fill('Opened from a bookmark')
    await page.getByLabel('Body').fill('Hello')
    await sendButton(page).click()
    await expectToast(page, `Email sent successfully from ${peers.user}`, 'success')
    await page.waitForURL(`${server.url}/mail-accounts/${sender.id}/emails`)
    await page.getByTestId('mailbox-heading').getByText(sender.name).waitFor()
    await page.close()
  })

  it('shows the server’s refusal and keeps the form', async () => {
    const page = await openPage(browser, server.url + '/compose')
    await page.getByLabel('To').fill(peers.refused_rcpt)
    await page.getByLabel('Subject').fill('Will be refused')
    await page.getByLabel('Body').fill('Nobody will read this.')
    const answer = page.waitForResponse((r) => r.url().includes('/send'))
    await sendButton(page).click()
    const body = await (await answer).json()
    assert.equal((await answer).status(), 500)
    assert.ok(body.error)
    await expectToast(page, body.error, 'error')
    assert.equal(page.url(), server.url + '/compose')
    assert.equal(await page.getByLabel('Subject').inputValue(), 'Will be refused')
    await page.close()
  })

  it('an account chosen by the address wins; one without SMTP is refused by the server', async () => {
    const page = await openPage(browser, `${server.url}/compose?account=${receiveOnly.id}`)
    const from = page.getByLabel('From Account')
    await from.waitFor()
    assert.equal(await from.evaluate((select) => select.selectedIndex), -1)
    await page.getByLabel('To').fill('alice@example.com')
    await page.getByLabel('Subject').fill('No SMTP')
    await page.getByLabel('Body').fill('Body')
    await sendButton(page).click()
    await expectToast(page, 'SMTP not configured for this account', 'error')
    assert.equal(page.url(), `${server.url}/compose?account=${receiveOnly.id}`)
    await page.close()
  })
})
