import { defineStore } from 'pinia'
import { useAsync } from '../composables/useAsync.js'
import { api } from '../api/client.js'

/** @typedef {import('../api/types.js').MailAccount} MailAccount */

// The one list of mail accounts that the pages share; every load asks the server again.
export const useAccountsStore = defineStore('accounts', () => {
  const list = useAsync(() => api.listMailAccounts(), {
    initial: /** @type {MailAccount[]} */ ([]),
    logAs: 'Failed to load accounts:',
  })

  /** @param {MailAccount[]} accounts */
  function replace(accounts) {
    list.data.value = accounts
  }

  return { accounts: list.data, loading: list.loading, error: list.error, load: list.run, replace }
})
