import { nextTick, onBeforeUnmount, watch } from 'vue'

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), iframe, [tabindex]:not([tabindex="-1"])'

/**
 * While `isOpen()` holds: focus moves into the element, Tab and Shift+Tab stay inside it, and
 * Esc calls `onEscape`. When it closes, focus returns to where it was before.
 * @param {() => boolean} isOpen
 * @param {import('vue').Ref<HTMLElement | null | undefined>} element
 * @param {() => void} onEscape
 */
export function useFocusTrap(isOpen, element, onEscape) {
  /** @type {HTMLElement | null} */
  let returnTo = null

  function focusables() {
    const root = element.value
    if (!root) return []
    return /** @type {HTMLElement[]} */ ([...root.querySelectorAll(FOCUSABLE)]).filter((node) => !node.closest('[hidden]'))
  }

  /** @param {KeyboardEvent} event */
  function onKeydown(event) {
    if (!isOpen()) return
    if (event.key === 'Escape') {
      event.preventDefault()
      onEscape()
      return
    }
    if (event.key !== 'Tab') return
    const nodes = focusables()
    const root = element.value
    if (!root) return
    if (nodes.length === 0) {
      event.preventDefault()
      root.focus()
      return
    }
    const first = nodes[0]
    const last = nodes[nodes.length - 1]
    const active = document.activeElement
    const inside = active instanceof Node && root.contains(active)
    if (event.shiftKey && (active === first || active === root || !inside)) {
      event.preventDefault()
      last.focus()
    } else if (!event.shiftKey && (active === last || !inside)) {
      event.preventDefault()
      first.focus()
    }
  }

  watch(
    isOpen,
    async (open) => {
      if (open) {
        const active = document.activeElement
        returnTo = active instanceof HTMLElement && active !== document.body ? active : null
        document.addEventListener('keydown', onKeydown)
        await nextTick()
        const root = element.value
        if (root && !(document.activeElement instanceof Node && root.contains(document.activeElement))) {
          ;(focusables()[0] ?? root).focus()
        }
      } else {
        document.removeEventListener('keydown', onKeydown)
        const target = returnTo
        returnTo = null
        // The element may have been redrawn meanwhile (a reloaded list); focus it only if it is still there.
        if (target && target.isConnected) target.focus()
      }
    },
    { immediate: true },
  )

  onBeforeUnmount(() => document.removeEventListener('keydown', onKeydown))
}
