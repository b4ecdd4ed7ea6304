import { defineStore } from 'pinia'
import { readonly, ref } from 'vue'

// The one notification list of the console, shared by every page.
export const useToastStore = defineStore('toast', () => {
  const list = ref([])
  let counter = 0

  function remove(id) {
    const index = list.value.findIndex((toast) => toast.id === id)
    if (index !== -1) list.value.splice(index, 1)
  }

  function add(message, type = 'info', duration = 3000) {
    const id = ++counter
    list.value.push({ id, message, type, duration })
    if (duration > 0) setTimeout(() => remove(id), duration)
    return id
  }

  const success = (message, duration = 3000) => add(message, 'success', duration)
  const error = (message, duration = 3000) => add(message, 'error', duration)
  const warning = (message, duration = 3000) => add(message, 'warning', duration)
  const info = (message, duration = 3000) => add(message, 'info', duration)

  function clear() {
    list.value.splice(0)
  }

  return { toasts: readonly(list), add, remove, success, error, warning, info, clear }
})
