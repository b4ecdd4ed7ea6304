// Screenshots of every page, light and dark, wide and narrow, into the artefacts directory for a
// person to look at. The journeys check behaviour; this file only checks that each page drew.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { NARROW, WIDE, openPage, peerAccount, screenshot, startWorld, stopWorld } from './harness.mjs'

describe('screenshots', () => {
  let peers, server, browser, account
  before(async () => {
    ;({ peers, server, browser } = await startWorld({ messages: 57 }))
    account = await server.api.createAccount(peerAccount(peers, { name: 'Work inbox' }))
    await server.api.createAccount(peerAccount(peers, { name: 'Archive (receive only)', email: 'archive@example.com', smtp_host: '' }))
    await server.api.enableApi(true)
    const token = await server.api.regenerateToken()
    await server.api.publicGet({ account_id: peers.user, extension_id: 'mail-helper', extension_version: '1.4.2', q: peers.search_word }, token)
    await server.api.publicGet({ account_id: 'nobody@example.com', extension_id: 'mail-helper', extension_version: '1.4.2' }, token)
    await server.api.publicGet({ account_id: peers.user, extension_id: 'other-ext' }, token)
    await server.api.publicGet({ account_id: peers.user, extension_id: 'other-ext', extension_version: '0.9' }, 'wrong-token')
    const helper = await server.api.createToken({ name: 'Mail helper', extension_id: 'mail-helper', scopes: ['read', 'send'], accounts: [account.id], expires_at: null })
    await server.api.publicGet({ account_id: peers.user, extension_id: 'mail-helper', extension_version: '1.4.2' }, helper.token)
  })
  after(() => stopWorld({ peers, server, browser }))

  const shots = [
    { name: 'home', path: '/', ready: (p) => p.getByText('Work inbox').first() },
    { name: 'accounts', path: '/mail-accounts', ready: (p) => p.getByTestId('account-card').first() },
    {
      name: 'accounts-form',
      path: '/mail-accounts',
      ready: (p) => p.getByTestId('account-card').first(),
      then: async (p) => {
        await p.getByRole('button', { name: 'Add Account' }).click()
        await p.getByLabel('Email Address', { exact: true }).pressSequentially('someone@gmail.com')
      },
    },
    { name: 'mailbox', path: () => `/mail-accounts/${account.id}/emails`, ready: (p) => p.getByTestId('message-row').first() },
    {
      name: 'mailbox-message',
      path: () => `/mail-accounts/${account.id}/emails`,
      ready: (p) => p.getByTestId('message-row').first(),
      then: async (p) => {
        await p.getByTestId('message-row').filter({ hasText: peers.subjects.html }).click()
        await p.getByTestId('mail-frame').waitFor()
        await p.frames()[1]?.getByText('Monthly news').waitFor()
      },
    },
    { name: 'compose', path: '/compose', ready: (p) => p.getByLabel('From Account') },
    { name: 'api-settings', path: '/settings/api', ready: (p) => p.getByTestId('token-value') },
    { name: 'extensions', path: '/extensions', ready: (p) => p.getByTestId('token-card').first() },
    { name: 'audit-logs', path: '/logs', ready: (p) => p.getByTestId('log-row').first() },
    {
      name: 'audit-logs-details',
      path: '/logs',
      ready: (p) => p.getByTestId('log-row').first(),
      then: async (p) => {
        await p.getByTestId('log-row').filter({ hasText: '200' }).first().getByTitle('View details').click()
        await p.getByRole('dialog', { name: 'Log Details' }).waitFor()
      },
    },
  ]

  for (const dark of [false, true]) {
    for (const [size, viewport] of [['wide', WIDE], ['narrow', NARROW]]) {
      it(`${dark ? 'dark' : 'light'} ${size}`, async () => {
        for (const shot of shots) {
          const path = typeof shot.path === 'function' ? shot.path() : shot.path
          const page = await openPage(browser, server.url + path, { viewport, dark })
          await shot.ready(page).waitFor()
          if (viewport === NARROW) {
            if (shot.name === 'home') await screenshot(page, `${shot.name}-menu-${dark ? 'dark' : 'light'}-${size}`)
            await page.getByTestId('sidebar-backdrop').click({ position: { x: viewport.width - 10, y: 400 } })
            await page.getByTestId('sidebar-backdrop').waitFor({ state: 'detached' })
          }
          if (shot.then) await shot.then(page)
          assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), dark)
          await screenshot(page, `${shot.name}-${dark ? 'dark' : 'light'}-${size}`)
          assert.deepEqual(page.record.pageErrors, [])
          await page.close()
        }
      })
    }
  }
})
