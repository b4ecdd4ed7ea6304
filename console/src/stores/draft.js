import { defineStore } from 'pinia'
import { ref } from 'vue'

/**
 * @typedef {object} Draft
 * @property {string} account_id
 * @property {string} to
 * @property {string} cc
 * @property {string} subject
 * @property {string} body
 * @property {number} [reply_to_uid]
 * @property {string} [reply_folder]
 * @property {{ url: string, filename: string, content_type: string }[]} [attachments] a forward's files
 */

// A message handed from the mailbox page (reply, reply all, forward) to the compose page, which
// takes it once.
export const useDraftStore = defineStore('draft', () => {
  const pending = ref(/** @type {Draft | null} */ (null))

  /** @param {Draft} draft */
  function hand(draft) {
    pending.value = draft
  }

  function take() {
    const draft = pending.value
    pending.value = null
    return draft
  }

  return { pending, hand, take }
})
