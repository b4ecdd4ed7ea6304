import { computed, reactive, ref, shallowRef } from 'vue'
import { useRouter } from 'vue-router'
import { api } from '../api/client.js'
import { isTrash } from '../lib/folders.js'
import { panelContent } from '../lib/mailbox.js'
import { referencedContentIds } from '../lib/mailHtml.js'
import { composeFrom } from '../lib/reply.js'
import { useDraftStore } from '../stores/draft.js'
import { useToastStore } from '../stores/toast.js'
import { failureText, useAsync } from './useAsync.js'

/** @typedef {import('../api/types.js').Attachment} Attachment */
/** @typedef {import('../api/types.js').FlagChanges} FlagChanges */
/** @typedef {import('../api/types.js').FullMessage} FullMessage */
/** @typedef {import('../api/types.js').MessageSummary} MessageSummary */

/** @param {Blob} blob @returns {Promise<string>} */
function dataAddress(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => resolve(String(reader.result))
    reader.onerror = () => reject(reader.error)
    reader.readAsDataURL(blob)
  })
}

/** @param {string} folderName @param {number} uid */
const messageKey = (folderName, uid) => `${folderName}\n${uid}`

/**
 * The message opened from the mailbox's list: its whole text, how it is shown, its flags, and
 * what can be done with it (delete, reply, forward, its attachments). It closes whenever the
 * mailbox leaves the list it came from.
 * @param {import('./useMailbox.js').Mailbox} mailbox
 */
export function useMessagePanel(mailbox) {
  const router = useRouter()
  const toast = useToastStore()
  const drafts = useDraftStore()
  const { accountId, folder, messages, uidValidity } = mailbox

  const messageCall = useAsync(
    /** @param {string} id @param {string} folderName @param {number} uid @param {number | undefined} validity */
    (id, folderName, uid, validity) => api.getMessage(id, folderName, uid, validity),
    { logAs: 'Failed to load email:' },
  )
  // The row opened from the list, and the whole message once it came.
  const selected = ref(/** @type {MessageSummary | null} */ (null))
  const fullMessage = ref(/** @type {FullMessage | null} */ (null))
  const loading = computed(() => messageCall.loading.value)
  const error = computed(() => (messageCall.error.value ? failureText(messageCall.error.value, 'Failed to load email') : null))
  const viewMode = ref('preview')
  const viewMenuOpen = ref(false)
  const busy = ref('')
  // Messages whose remote images the user chose to see, by folder and UID.
  const remoteAllowed = reactive(new Set())
  const inlineImages = shallowRef(/** @type {Map<string, string>} */ (new Map()))

  // The row's fields stand in until the whole message comes.
  const shown = computed(() => /** @type {Partial<FullMessage & MessageSummary> | null} */ (fullMessage.value ?? selected.value))
  const content = computed(() => panelContent(shown.value, viewMode.value))
  const shownKey = computed(() => (selected.value ? messageKey(folder.value, selected.value.uid) : ''))
  const remoteShown = computed(() => remoteAllowed.has(shownKey.value))
  // Attachments shown in the message itself (cid: images) are not listed again.
  const attachments = computed(() => {
    const message = fullMessage.value
    if (!message) return []
    const shownInline = new Set(message.html_body ? referencedContentIds(message.html_body) : [])
    return (message.attachments ?? []).filter((a) => !(a.content_id && shownInline.has(a.content_id)))
  })
  /** @param {Attachment} attachment */
  const attachmentUrl = (attachment) =>
    api.attachmentUrl(accountId(), folder.value, /** @type {MessageSummary} */ (selected.value).uid, attachment.part, uidValidity.value)

  /**
   * Sends a flag change and shows it at once; a refusal puts the row back and says why.
   * @param {MessageSummary} message
   * @param {FlagChanges} changes
   */
  async function changeFlags(message, changes) {
    const folderName = folder.value
    const before = { is_read: message.is_read, is_flagged: message.is_flagged }
    /** @param {FlagChanges} values */
    const apply = (values) => {
      for (const target of [message, fullMessage.value, ...messages.value.filter((m) => m.uid === message.uid)]) {
        if (target && target.uid === message.uid) Object.assign(target, values)
      }
    }
    apply(changes)
    const readChanged = changes.is_read !== undefined && changes.is_read !== before.is_read
    if (readChanged) mailbox.countUnread(folderName, changes.is_read ? -1 : 1)
    try {
      const updated = await api.updateMessageFlags(accountId(), folderName, message.uid, changes, uidValidity.value)
      if (folder.value === folderName && updated) apply({ is_read: updated.is_read, is_flagged: updated.is_flagged })
    } catch (failure) {
      if (folder.value === folderName) apply(before)
      if (readChanged) mailbox.countUnread(folderName, changes.is_read ? 1 : -1)
      toast.error(failureText(failure, 'Failed to update the message'))
      console.error('Failed to update the message:', failure)
    }
  }

  /** @param {MessageSummary} message */
  async function open(message) {
    selected.value = message
    fullMessage.value = null
    inlineImages.value = new Map()
    viewMode.value = 'preview'
    const folderName = folder.value
    // Reading does not mark a message read on the server: opening it here does.
    if (!message.is_read) changeFlags(message, { is_read: true })
    const outcome = await messageCall.run(accountId(), folderName, message.uid, uidValidity.value)
    // A panel closed or another message opened meanwhile makes this answer stale.
    if (outcome.status !== 'ok') return
    fullMessage.value = { ...outcome.value, is_read: message.is_read, is_flagged: message.is_flagged }
    loadInlineImages(outcome.value, folderName)
  }

  /**
   * The message's own images (cid:) are fetched here and handed to the frame as data: addresses,
   * since the frame itself may load nothing.
   * @param {FullMessage} message
   * @param {string} folderName
   */
  async function loadInlineImages(message, folderName) {
    const wanted = new Set(message.html_body ? referencedContentIds(message.html_body) : [])
    const parts = (message.attachments ?? []).filter((a) => a.content_id && wanted.has(a.content_id))
    if (parts.length === 0) return
    /** @type {Map<string, string>} */
    const images = new Map()
    await Promise.all(
      parts.map(async (part) => {
        try {
          const response = await fetch(api.attachmentUrl(accountId(), folderName, message.uid, part.part, uidValidity.value))
          if (!response.ok) return
          images.set(part.content_id, await dataAddress(await response.blob()))
        } catch (failure) {
          console.error('Failed to load an inline image:', failure)
        }
      }),
    )
    if (selected.value?.uid === message.uid && folder.value === folderName) inlineImages.value = images
  }

  function close() {
    messageCall.drop()
    messageCall.error.value = null
    selected.value = null
    fullMessage.value = null
    viewMenuOpen.value = false
  }

  async function deleteShown() {
    const message = selected.value
    if (!message) return
    const inTrash = isTrash(mailbox.currentFolder.value)
    const question = inTrash ? 'Delete this message for good? This cannot be undone.' : 'Move this message to the trash?'
    if (!window.confirm(question)) return
    busy.value = 'delete'
    try {
      await api.deleteMessage(accountId(), folder.value, message.uid, uidValidity.value)
      toast.success(inTrash ? 'Message deleted' : 'Message moved to trash')
      await mailbox.reload()
    } catch (failure) {
      toast.error(failureText(failure, 'Failed to delete the message'))
      console.error('Failed to delete the message:', failure)
    } finally {
      busy.value = ''
    }
  }

  /** @param {'reply' | 'reply-all' | 'forward'} kind */
  function answer(kind) {
    const message = fullMessage.value
    if (!message) return
    const draft = composeFrom(kind, message, { folder: folder.value, ownAddress: mailbox.account.value?.email ?? '' })
    // A forward takes the attached files along; its body is the text, so images shown inside the
    // message are not among them.
    const forwarded =
      kind === 'forward'
        ? attachments.value.map((a) => ({ url: attachmentUrl(a), filename: a.filename, content_type: a.content_type }))
        : []
    drafts.hand({ ...draft, account_id: accountId(), ...(forwarded.length > 0 ? { attachments: forwarded } : {}) })
    router.push({ path: '/compose', query: { account: accountId() } })
  }

  /** @param {string} mode */
  function chooseMode(mode) {
    viewMode.value = mode
    viewMenuOpen.value = false
  }

  const allowRemote = () => remoteAllowed.add(shownKey.value)

  mailbox.onLeave((reason) => {
    close()
    if (reason === 'account') remoteAllowed.clear()
  })

  return {
    selected,
    fullMessage,
    shown,
    loading,
    error,
    content,
    viewMode,
    viewMenuOpen,
    busy,
    inlineImages,
    remoteShown,
    attachments,
    attachmentUrl,
    open,
    close,
    changeFlags,
    deleteShown,
    answer,
    chooseMode,
    allowRemote,
  }
}

/** @typedef {ReturnType<typeof useMessagePanel>} MessagePanelState */
