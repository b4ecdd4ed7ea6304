// IMAP over TLS and SMTP submission servers of well-known providers, by address domain.
// save_sent: false where the provider files sent mail itself (a copy would show twice).
const OUTLOOK = { imap_host: 'outlook.office365.com', smtp_host: 'smtp.office365.com' }

export const PROVIDER_PRESETS = {
  'gmail.com': { imap_host: 'imap.gmail.com', smtp_host: 'smtp.gmail.com', save_sent: false },
  'outlook.com': OUTLOOK,
  'hotmail.com': OUTLOOK,
  'yahoo.com': { imap_host: 'imap.mail.yahoo.com', smtp_host: 'smtp.mail.yahoo.com' },
  'icloud.com': { imap_host: 'imap.mail.me.com', smtp_host: 'smtp.mail.me.com' },
}
export const PRESET_IMAP_PORT = 993
export const PRESET_SMTP_PORT = 587

export const emptyAccountForm = () => ({
  name: '',
  imap_host: '',
  imap_port: 993,
  smtp_host: '',
  smtp_port: 587,
  email: '',
  app_password: '',
  save_sent: true,
})

export const accountFormFrom = (account) => ({
  name: account.name,
  imap_host: account.imap_host,
  imap_port: account.imap_port,
  smtp_host: account.smtp_host || '',
  smtp_port: account.smtp_port || 587,
  email: account.email,
  app_password: '',
  save_sent: account.save_sent !== false,
})

// Fills empty hosts (and their ports) from the preset of the address's domain, and whether to
// keep a copy of sent mail. Hosts that already hold text are never overwritten.
export function fillPreset(form, editing) {
  if (editing) return
  const domain = String(form.email ?? '').toLowerCase().trim().split('@')[1]
  if (domain === undefined) return
  const preset = Object.hasOwn(PROVIDER_PRESETS, domain) ? PROVIDER_PRESETS[domain] : null
  if (!preset) return
  form.save_sent = preset.save_sent !== false
  if (!form.imap_host) {
    form.imap_host = preset.imap_host
    form.imap_port = PRESET_IMAP_PORT
  }
  if (!form.smtp_host) {
    form.smtp_host = preset.smtp_host
    form.smtp_port = PRESET_SMTP_PORT
  }
}
