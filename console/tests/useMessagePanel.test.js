import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, ref } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { api } from '../src/api/client.js'
import { useMailbox } from '../src/composables/useMailbox.js'
import { useMessagePanel } from '../src/composables/useMessagePanel.js'
import { useToastStore } from '../src/stores/toast.js'
import { apiError, deferred } from './support/deferred.js'

vi.mock('../src/api/client.js', () => ({
  api: {
    getMailAccount: vi.fn(),
    listFolders: vi.fn(),
    listMessages: vi.fn(),
    getMessage: vi.fn(),
    updateMessageFlags: vi.fn(),
    attachmentUrl: vi.fn(),
  },
}))
vi.mock('vue-router', () => ({ useRouter: () => ({ push: vi.fn() }) }))

const row = (uid, extra = {}) => ({ uid, from: 'a@x', subject: `Message ${uid}`, is_read: false, is_flagged: false, ...extra })
const whole = (uid) => ({ ...row(uid), text_body: `text ${uid}`, html_body: '', attachments: [] })
const settled = () => new Promise((resolve) => setTimeout(resolve))

let scope
async function start() {
  const accountId = ref('3')
  scope = effectScope()
  const { mailbox, panel } = scope.run(() => {
    const mailbox = useMailbox(() => accountId.value)
    return { mailbox, panel: useMessagePanel(mailbox) }
  })
  await settled()
  return { mailbox, panel, accountId }
}
const inboxUnread = (mailbox) => mailbox.folders.value.find((f) => f.name === 'INBOX').unread

beforeEach(() => {
  setActivePinia(createPinia())
  vi.spyOn(console, 'error').mockImplementation(() => {})
  api.getMailAccount.mockResolvedValue({ id: 3, name: 'Work', email: 'me@example.org' })
  api.listFolders.mockResolvedValue([{ name: 'INBOX', delimiter: '/', special_use: '', total: 2, unread: 2 }, { name: 'Sent', delimiter: '/', special_use: 'sent', total: 0, unread: 0 }])
  api.listMessages.mockResolvedValue({ messages: [row(1), row(2, { is_read: true })], total: 2, page: 1, page_size: 20, uid_validity: 9 })
  api.getMessage.mockImplementation(async (_a, _f, uid) => whole(uid))
  // The server keeps what it was told and answers with the message's flags.
  const onServer = {}
  api.updateMessageFlags.mockImplementation(async (_a, _f, uid, changes) => (onServer[uid] = { ...(onServer[uid] ?? row(uid)), ...changes }))
})
afterEach(() => {
  scope?.stop()
  vi.clearAllMocks()
  vi.restoreAllMocks()
})

describe('useMessagePanel flags', () => {
  // Each case: what the user does with message 1 (unread, unflagged, INBOX has 2 unread), whether
  // the server takes it, and what the list row and the INBOX count show afterwards.
  it.each([
    ['opens it', null, true, { is_read: true, is_flagged: false }, 1],
    ['opens it', null, false, { is_read: false, is_flagged: false }, 2],
    ['flags it', { is_flagged: true }, true, { is_read: true, is_flagged: true }, 1],
    ['flags it', { is_flagged: true }, false, { is_read: true, is_flagged: false }, 1],
    ['marks it unread', { is_read: false }, true, { is_read: false, is_flagged: false }, 2],
    ['marks it unread', { is_read: false }, false, { is_read: true, is_flagged: false }, 1],
  ])('the user %s, changing %j, the server agrees: %s; the row shows %j and INBOX %i unread', async (_act, changes, agreed, shown, unread) => {
    const { mailbox, panel } = await start()
    if (changes !== null) {
      await panel.open(mailbox.messages.value[0])
      await settled()
    }
    if (!agreed) api.updateMessageFlags.mockRejectedValueOnce(apiError(409, 'mailbox changed, reload the list'))
    if (changes === null) await panel.open(mailbox.messages.value[0])
    else await panel.changeFlags(panel.selected.value, changes)
    await settled()
    const listed = mailbox.messages.value[0]
    expect({ is_read: listed.is_read, is_flagged: listed.is_flagged }).toEqual(shown)
    expect({ is_read: panel.fullMessage.value.is_read, is_flagged: panel.fullMessage.value.is_flagged }).toEqual(shown)
    expect(inboxUnread(mailbox)).toBe(unread)
    expect(useToastStore().toasts.map((t) => t.message)).toEqual(agreed ? [] : ['mailbox changed, reload the list'])
  })

  it('a message already read is not marked again', async () => {
    const { mailbox, panel } = await start()
    await panel.open(mailbox.messages.value[1])
    expect(api.updateMessageFlags).not.toHaveBeenCalled()
    expect(panel.fullMessage.value.text_body).toBe('text 2')
  })
})

describe('useMessagePanel opening and closing', () => {
  it('drops a message that answers after the panel closed', async () => {
    const { mailbox, panel } = await start()
    const answer = deferred()
    api.getMessage.mockReturnValueOnce(answer.promise)
    const opening = panel.open(mailbox.messages.value[1])
    expect(panel.loading.value).toBe(true)
    panel.close()
    answer.resolve(whole(2))
    await opening
    expect(panel.selected.value).toBeNull()
    expect(panel.fullMessage.value).toBeNull()
    expect(panel.loading.value).toBe(false)
  })

  // Remote images stay allowed for the message while the account stays; every leave closes the panel.
  it.each([
    ['another folder', true, ({ mailbox }) => mailbox.openFolder('Sent')],
    ['a reload', true, ({ mailbox }) => mailbox.reload()],
    ['another account', false, ({ accountId }) => (accountId.value = '4')],
  ])('%s closes the panel; remote images still allowed: %s', async (_name, stillAllowed, leave) => {
    const started = await start()
    const { mailbox, panel } = started
    await panel.open(mailbox.messages.value[1])
    panel.allowRemote()
    expect(panel.remoteShown.value).toBe(true)
    leave(started)
    await settled()
    expect(panel.selected.value).toBeNull()
    if (mailbox.folder.value !== 'INBOX') mailbox.openFolder('INBOX')
    await settled()
    await panel.open(mailbox.messages.value[1])
    expect(panel.remoteShown.value).toBe(stillAllowed)
  })
})
