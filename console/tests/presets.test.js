import { describe, expect, it } from 'vitest'
import { accountFormFrom, emptyAccountForm, fillPreset } from '../src/lib/presets.js'

const GMAIL = { imap_host: 'imap.gmail.com', imap_port: 993, smtp_host: 'smtp.gmail.com', smtp_port: 587 }
const OUTLOOK = { imap_host: 'outlook.office365.com', imap_port: 993, smtp_host: 'smtp.office365.com', smtp_port: 587 }

function typed(email, start = {}) {
  const form = { ...emptyAccountForm(), ...start, email }
  fillPreset(form, null)
  return { imap_host: form.imap_host, imap_port: form.imap_port, smtp_host: form.smtp_host, smtp_port: form.smtp_port }
}

describe('preset fill-in', () => {
  it.each([
    ['user@gmail.com', GMAIL],
    ['  User@GMAIL.Com  ', GMAIL],
    ['me@outlook.com', OUTLOOK],
    ['me@hotmail.com', OUTLOOK],
    ['me@yahoo.com', { imap_host: 'imap.mail.yahoo.com', imap_port: 993, smtp_host: 'smtp.mail.yahoo.com', smtp_port: 587 }],
    ['me@icloud.com', { imap_host: 'imap.mail.me.com', imap_port: 993, smtp_host: 'smtp.mail.me.com', smtp_port: 587 }],
    ['a@gmail.com@x', GMAIL], // the piece between the first and second at sign
  ])('%j fills both hosts', (email, expected) => {
    expect(typed(email)).toEqual(expected)
  })

  it.each([
    ['user@example.com'],
    ['user@gmail'],
    ['user@gmail.co'],
    ['gmail.com'],
    ['user@'],
    ['user@gmail.com.evil'],
    ['user@constructor'], // not a preset even though objects carry such a key
  ])('%j fills nothing', (email) => {
    expect(typed(email)).toEqual({ imap_host: '', imap_port: 993, smtp_host: '', smtp_port: 587 })
  })

  it('keeps a typed host with its port and fills only the other', () => {
    expect(typed('x@gmail.com', { imap_host: 'mail.mine.org', imap_port: 143, smtp_port: 25 })).toEqual({
      imap_host: 'mail.mine.org',
      imap_port: 143,
      smtp_host: 'smtp.gmail.com',
      smtp_port: 587,
    })
    expect(typed('x@gmail.com', { smtp_host: 'relay.mine.org', smtp_port: 2525 })).toEqual({
      imap_host: 'imap.gmail.com',
      imap_port: 993,
      smtp_host: 'relay.mine.org',
      smtp_port: 2525,
    })
  })

  it('keeps what an earlier match filled while the address changes', () => {
    const form = emptyAccountForm()
    for (const step of ['me@gmail.com', 'me@gmail.comx', 'me@outlook.com']) {
      form.email = step
      fillPreset(form, null)
    }
    expect(form.imap_host).toBe('imap.gmail.com')
    expect(form.smtp_host).toBe('smtp.gmail.com')
  })

  it('never fills while editing', () => {
    const form = { ...emptyAccountForm(), email: 'me@gmail.com' }
    fillPreset(form, { id: 3 })
    expect(form.imap_host).toBe('')
    expect(form.smtp_host).toBe('')
  })
})

describe('account form values', () => {
  it('adding starts from the defaults', () => {
    expect(emptyAccountForm()).toEqual({
      name: '',
      imap_host: '',
      imap_port: 993,
      smtp_host: '',
      smtp_port: 587,
      email: '',
      app_password: '',
      save_sent: true,
    })
  })

  it.each([
    [{ smtp_host: 'smtp.x.org', smtp_port: 465 }, 'smtp.x.org', 465],
    [{ smtp_host: '', smtp_port: 0 }, '', 587],
    [{}, '', 587],
  ])('editing %j gives SMTP %j port %j and an empty password', (smtp, host, port) => {
    const account = { id: 1, name: 'A', imap_host: 'imap.x.org', imap_port: 993, email: 'a@x.org', ...smtp }
    expect(accountFormFrom(account)).toEqual({
      name: 'A',
      imap_host: 'imap.x.org',
      imap_port: 993,
      smtp_host: host,
      smtp_port: port,
      email: 'a@x.org',
      app_password: '',
      save_sent: true,
    })
  })

  it.each([
    [true, true],
    [false, false],
    [undefined, true],
  ])('an account whose save_sent is %j edits with the box %j', (saved, shown) => {
    const account = { id: 1, name: 'A', imap_host: 'i', imap_port: 993, email: 'a@x.org', save_sent: saved }
    expect(accountFormFrom(account).save_sent).toBe(shown)
  })
})

describe('copy of sent mail', () => {
  it.each([
    ['me@gmail.com', true, false],
    ['me@outlook.com', false, true],
    ['me@yahoo.com', true, true],
    ['me@example.com', false, false], // no preset: the box stays as the user left it
    ['me@example.com', true, true],
  ])('%j with the box at %j leaves it at %j', (email, before, after) => {
    const form = { ...emptyAccountForm(), save_sent: before, email }
    fillPreset(form, null)
    expect(form.save_sent).toBe(after)
  })

  it('an edited account keeps its choice whatever its address', () => {
    const form = { ...emptyAccountForm(), save_sent: true, email: 'me@gmail.com' }
    fillPreset(form, { id: 3 })
    expect(form.save_sent).toBe(true)
  })
})
