import { computed } from 'vue'
import { storeToRefs } from 'pinia'
import { useAccountsStore } from '../stores/accounts.js'

// The account list for a page: the shared store's list, and what the page derives from it.
export function useAccounts() {
  const store = useAccountsStore()
  const { accounts, loading, error } = storeToRefs(store)
  const list = computed(() => accounts.value ?? [])
  const smtpAccounts = computed(() => list.value.filter((account) => account.smtp_host))
  return { accounts: list, smtpAccounts, loading, error, load: store.load, replace: store.replace }
}
