import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { api } from '../api/client.js'
import { CONSOLE_LOCKED_TEXT, onConsoleLocked } from '../api/consoleLock.js'

const STORAGE_KEY = 'darkMode'

function readDarkMode() {
  try {
    return globalThis.localStorage?.getItem(STORAGE_KEY) === 'true'
  } catch {
    return false
  }
}

/** @param {boolean} dark */
function applyTheme(dark) {
  document.documentElement.classList.toggle('dark', dark)
}

export const useAppStore = defineStore('app', () => {
  const darkMode = ref(readDarkMode())
  const sidebarOpen = ref(true)
  /** @type {import('vue').Ref<import('../api/types.js').ServerStatus['data'] | null>} */
  const serverStatus = ref(null)
  const isDark = computed(() => darkMode.value)
  // The server's words when it refused the console as locked; '' while the console is open.
  // Only opening the printed link unlocks it, and that loads the console anew.
  const lockedText = ref('')
  const locked = computed(() => lockedText.value !== '')

  // The theme is in place before the first page is drawn.
  applyTheme(darkMode.value)

  function toggleDarkMode() {
    darkMode.value = !darkMode.value
    try {
      localStorage.setItem(STORAGE_KEY, darkMode.value ? 'true' : 'false')
    } catch {
      // storage refused (private mode): the theme still changes for this page
    }
    applyTheme(darkMode.value)
  }

  /** @param {string} [text] */
  function lock(text = CONSOLE_LOCKED_TEXT) {
    lockedText.value = text
  }
  onConsoleLocked(lock)

  function toggleSidebar() {
    sidebarOpen.value = !sidebarOpen.value
  }

  async function fetchServerStatus() {
    try {
      const answer = await api.getServerStatus()
      serverStatus.value = answer?.data ?? null
    } catch (error) {
      console.error('Failed to fetch server status:', error)
      serverStatus.value = null
    }
  }

  return {
    darkMode,
    sidebarOpen,
    serverStatus,
    isDark,
    lockedText,
    locked,
    lock,
    toggleDarkMode,
    toggleSidebar,
    fetchServerStatus,
  }
})
