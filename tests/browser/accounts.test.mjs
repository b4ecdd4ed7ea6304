import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { eventually, expectToast, openPage, peerAccount, startWorld, stopWorld } from './harness.mjs'

describe('mail accounts page', () => {
  let peers, server, browser
  before(async () => ({ peers, server, browser } = await startWorld({ messages: 4 })))
  after(() => stopWorld({ peers, server, browser }))

  const panel = (page) => page.getByRole('dialog')
  const field = (page, label) => panel(page).getByLabel(label, { exact: true })
  const portOf = (page, box) => panel(page).locator('fieldset', { hasText: box }).getByLabel('Port')
  const card = (page, name) => page.getByTestId('account-card').filter({ hasText: name })

  it('starts empty and offers the first account', async () => {
    const page = await openPage(browser, server.url + '/mail-accounts')
    await page.getByText('No mail accounts configured').waitFor()
    await page.getByRole('button', { name: 'Add your first account' }).click()
    await panel(page).getByRole('heading', { name: 'Add Account' }).waitFor()
    assert.equal(await field(page, 'App Password').getAttribute('placeholder'), 'Enter app password')
    assert.equal(await field(page, 'IMAP Host').getAttribute('placeholder'), 'imap.gmail.com')
    assert.equal(await field(page, 'SMTP Host').getAttribute('placeholder'), 'smtp.gmail.com')
    await panel(page).getByRole('button', { name: 'Cancel' }).click()
    await panel(page).waitFor({ state: 'detached' })
    await page.close()
  })

  it('fills the hosts of a known provider and keeps hosts already typed', async () => {
    const page = await openPage(browser, server.url + '/mail-accounts')
    await page.getByRole('button', { name: 'Add Account' }).click()
    await field(page, 'Email Address').pressSequentially('  Someone@GMail.Com')
    assert.equal(await field(page, 'IMAP Host').inputValue(), 'imap.gmail.com')
    assert.equal(await field(page, 'SMTP Host').inputValue(), 'smtp.gmail.com')
    assert.equal(await portOf(page, 'IMAP Settings').inputValue(), '993')
    assert.equal(await portOf(page, 'SMTP Settings').inputValue(), '587')
    // Typing on after a match clears nothing.
    await field(page, 'Email Address').pressSequentially('x')
    assert.equal(await field(page, 'IMAP Host').inputValue(), 'imap.gmail.com')
    // A click on the backdrop discards the form; the next one starts empty.
    await page.getByTestId('panel-backdrop').click({ position: { x: 20, y: 20 } })
    await panel(page).waitFor({ state: 'detached' })

    await page.getByRole('button', { name: 'Add Account' }).click()
    assert.equal(await field(page, 'Email Address').inputValue(), '')
    await field(page, 'IMAP Host').fill('mail.mine.example')
    await portOf(page, 'IMAP Settings').fill('143')
    await field(page, 'Email Address').pressSequentially('me@outlook.com')
    assert.equal(await field(page, 'IMAP Host').inputValue(), 'mail.mine.example')
    assert.equal(await portOf(page, 'IMAP Settings').inputValue(), '143')
    assert.equal(await field(page, 'SMTP Host').inputValue(), 'smtp.office365.com')
    await panel(page).getByRole('button', { name: 'Cancel' }).click()
    await page.close()
  })

  it('creates an account, refuses a duplicate address and an empty form', async () => {
    const page = await openPage(browser, server.url + '/mail-accounts')
    await page.getByRole('button', { name: 'Add Account' }).click()
    await field(page, 'Account Name').fill('Peer inbox')
    await field(page, 'IMAP Host').fill(peers.imap_host)
    await portOf(page, 'IMAP Settings').fill(String(peers.imap_port))
    await field(page, 'SMTP Host').fill(peers.smtp_host)
    await portOf(page, 'SMTP Settings').fill(String(peers.smtp_port))
    await field(page, 'Email Address').fill(peers.user)
    await field(page, 'App Password').fill(peers.password)
    await panel(page).getByRole('button', { name: 'Create' }).click()
    await expectToast(page, 'Account created successfully', 'success')
    await panel(page).waitFor({ state: 'detached' })
    await card(page, 'Peer inbox').waitFor()
    const text = await card(page, 'Peer inbox').innerText()
    assert.match(text, new RegExp(`IMAP: ${peers.imap_host}:${peers.imap_port}`))
    assert.match(text, new RegExp(`SMTP: ${peers.smtp_host}:${peers.smtp_port}`))

    // Same address again: the server refuses, the page keeps the form open with what was typed.
    await page.getByRole('button', { name: 'Add Account' }).click()
    await field(page, 'Account Name').fill('Duplicate')
    await field(page, 'IMAP Host').fill(peers.imap_host)
    await field(page, 'Email Address').fill(peers.user)
    await field(page, 'App Password').fill('whatever')
    await panel(page).getByRole('button', { name: 'Create' }).click()
    await expectToast(page, 'Failed to save account', 'error')
    assert.equal(await field(page, 'Account Name').inputValue(), 'Duplicate')
    assert.equal((await server.api.accounts()).length, 1)
    await panel(page).getByRole('button', { name: 'Cancel' }).click()

    // An empty form goes to the server unchanged and is refused there.
    await page.getByRole('button', { name: 'Add Account' }).click()
    const posted = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/server/mail-accounts'))
    await panel(page).getByRole('button', { name: 'Create' }).click()
    assert.deepEqual((await posted).postDataJSON(), {
      name: '',
      imap_host: '',
      imap_port: 993,
      smtp_host: '',
      smtp_port: 587,
      email: '',
      app_password: '',
      save_sent: true,
    })
    await expectToast(page, 'Failed to save account', 'error')
    await panel(page).getByRole('heading', { name: 'Add Account' }).waitFor()
    await panel(page).getByRole('button', { name: 'Cancel' }).click()
    await page.close()
  })

  it('tests IMAP and SMTP against the peers: success and the server’s own failure text', async () => {
    await server.api.createAccount(peerAccount(peers, { name: 'Wrong password', email: 'wrong@example.com', app_password: 'nope' }))
    const page = await openPage(browser, server.url + '/mail-accounts')
    await card(page, 'Peer inbox').getByTitle('Test IMAP').click()
    await expectToast(page, 'IMAP connection successful', 'success')
    await card(page, 'Peer inbox').getByTitle('Test SMTP').click()
    await expectToast(page, 'SMTP connection successful', 'success')

    const wrong = (await server.api.accounts()).find((a) => a.name === 'Wrong password')
    const direct = await server.api.call('POST', `/server/mail-accounts/${wrong.id}/test`)
    assert.equal(direct.data.success, false)
    await card(page, 'Wrong password').getByTitle('Test IMAP').click()
    await expectToast(page, direct.data.error, 'error')
    await page.close()
  })

  it('tests the form’s settings before saving: a wrong password, then the right one', async () => {
    const page = await openPage(browser, server.url + '/mail-accounts')
    await page.getByRole('button', { name: 'Add Account' }).click()
    await field(page, 'Account Name').fill('Tried first')
    await field(page, 'IMAP Host').fill(peers.imap_host)
    await portOf(page, 'IMAP Settings').fill(String(peers.imap_port))
    await field(page, 'SMTP Host').fill(peers.smtp_host)
    await portOf(page, 'SMTP Settings').fill(String(peers.smtp_port))
    await field(page, 'Email Address').fill(peers.user)
    await field(page, 'App Password').fill('not-the-password')
    const before = (await server.api.accounts()).length

    const imapButton = panel(page).getByRole('button', { name: 'Test IMAP', exact: true })
    const smtpButton = panel(page).getByRole('button', { name: 'Test SMTP', exact: true })
    await imapButton.click()
    await expectToast(page, 'login failed: ', 'error')
    await smtpButton.click()
    await expectToast(page, 'authentication failed: ', 'error')

    await field(page, 'App Password').fill(peers.password)
    await imapButton.click()
    await expectToast(page, 'IMAP connection successful', 'success')
    await smtpButton.click()
    await expectToast(page, 'SMTP connection successful', 'success')
    // Nothing was stored by the tests; the form is still open with what was typed.
    assert.equal((await server.api.accounts()).length, before)
    assert.equal(await field(page, 'Account Name').inputValue(), 'Tried first')
    await panel(page).getByRole('button', { name: 'Cancel' }).click()
    await page.close()
  })

  it('a test of an account deleted meanwhile shows the page’s own text', async () => {
    const gone = await server.api.createAccount(peerAccount(peers, { name: 'Soon gone', email: 'gone@example.com' }))
    const page = await openPage(browser, server.url + '/mail-accounts')
    await card(page, 'Soon gone').waitFor()
    assert.equal((await server.api.call('DELETE', `/server/mail-accounts/${gone.id}`)).status, 200)
    await card(page, 'Soon gone').getByTitle('Test IMAP').click()
    await expectToast(page, 'Connection test failed', 'error')
    await page.close()
  })

  it('edits an account: no presets, an empty password keeps the stored one', async () => {
    await server.api.createAccount(peerAccount(peers, { name: 'Receive only', email: 'receive@example.com', smtp_host: '', smtp_port: 0 }))
    const page = await openPage(browser, server.url + '/mail-accounts')
    const receiveOnly = card(page, 'Receive only')
    await receiveOnly.waitFor()
    assert.equal(await receiveOnly.getByTitle('Test SMTP').count(), 0)
    assert.doesNotMatch(await receiveOnly.innerText(), /SMTP: /)

    await receiveOnly.getByTitle('Edit account').click()
    await panel(page).getByRole('heading', { name: 'Edit Account' }).waitFor()
    assert.equal(await field(page, 'App Password').getAttribute('placeholder'), 'Leave empty to keep current')
    assert.equal(await field(page, 'SMTP Host').inputValue(), '')
    assert.equal(await portOf(page, 'SMTP Settings').inputValue(), '587')
    await field(page, 'Email Address').fill('')
    await field(page, 'Email Address').pressSequentially('receive@gmail.com')
    assert.equal(await field(page, 'SMTP Host').inputValue(), '')
    assert.equal(await field(page, 'IMAP Host').inputValue(), peers.imap_host)
    await panel(page).getByRole('button', { name: 'Cancel' }).click()
    await panel(page).waitFor({ state: 'detached' })

    await card(page, 'Peer inbox').getByTitle('Edit account').click()
    assert.equal(await field(page, 'App Password').inputValue(), '')
    await field(page, 'Account Name').fill('Peer inbox (renamed)')
    const put = page.waitForRequest((r) => r.method() === 'PUT')
    await panel(page).getByRole('button', { name: 'Update' }).click()
    assert.equal((await put).postDataJSON().app_password, '')
    await expectToast(page, 'Account updated successfully', 'success')
    await card(page, 'Peer inbox (renamed)').waitFor()

    // The stored password still logs in.
    await card(page, 'Peer inbox (renamed)').getByTitle('Test IMAP').click()
    await expectToast(page, 'IMAP connection successful', 'success')
    await page.close()
  })

  it('deletes only after confirmation', async () => {
    await server.api.createAccount(peerAccount(peers, { name: 'To delete', email: 'delete@example.com' }))
    const page = await openPage(browser, server.url + '/mail-accounts')
    await card(page, 'To delete').waitFor()

    page.answerDialogs('dismiss')
    await card(page, 'To delete').getByTitle('Delete account').click()
    await eventually(() => assert.equal(page.record.dialogs.length, 1))
    assert.equal(page.record.dialogs[0].message, 'Are you sure you want to delete this account?')
    assert.equal(page.requestsMatching('DELETE', '/server/mail-accounts').length, 0)

    page.answerDialogs('accept')
    await card(page, 'To delete').getByTitle('Delete account').click()
    await expectToast(page, 'Account deleted successfully', 'success')
    await card(page, 'To delete').waitFor({ state: 'detached' })
    assert.equal((await server.api.accounts()).some((a) => a.name === 'To delete'), false)
    await page.close()
  })

  it('the card, its arrow and Compose lead on', async () => {
    const page = await openPage(browser, server.url + '/mail-accounts')
    const peer = (await server.api.accounts()).find((a) => a.name === 'Peer inbox (renamed)')
    await card(page, 'Peer inbox (renamed)').getByTitle('View emails').click()
    await page.waitForURL(`${server.url}/mail-accounts/${peer.id}/emails`)
    await page.goBack()
    await page.getByRole('button', { name: 'Compose' }).click()
    await page.waitForURL(server.url + '/compose')
    await page.close()
  })
})
