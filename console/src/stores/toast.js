import { defineStore } from 'pinia'
import { readonly, ref } from 'vue'

// The one notification list of the console, shared by every page.
/** @typedef {'success' | 'error' | 'warning' | 'info'} ToastType */
/** @typedef {{ id: number, message: string, type: ToastType, duration: number }} Toast */

export const useToastStore = defineStore('toast', () => {
  /** @type {import('vue').Ref<Toast[]>} */
  const list = ref([])
  let counter = 0

  /** @param {number} id */
  function remove(id) {
    const index = list.value.findIndex((toast) => toast.id === id)
    if (index !== -1) list.value.splice(index, 1)
  }

  /** @param {string} message @param {ToastType} [type] @param {number} [duration] */
  function add(message, type = 'info', duration = 3000) {
    const id = ++counter
    list.value.push({ id, message, type, duration })
    if (duration > 0) setTimeout(() => remove(id), duration)
    return id
  }

  const success = (/** @type {string} */ message, duration = 3000) => add(message, 'success', duration)
  const error = (/** @type {string} */ message, duration = 3000) => add(message, 'error', duration)
  const warning = (/** @type {string} */ message, duration = 3000) => add(message, 'warning', duration)
  const info = (/** @type {string} */ message, duration = 3000) => add(message, 'info', duration)

  function clear() {
    list.value.splice(0)
  }

  return { toasts: readonly(list), add, remove, success, error, warning, info, clear }
})
