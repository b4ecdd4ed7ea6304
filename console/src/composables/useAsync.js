import { ref, shallowRef } from 'vue'

/**
 * The outcome of one run: its value, its failure, or "stale" when a newer run of the same call
 * started before it answered (its answer is dropped).
 * @template T
 * @typedef {{ status: 'ok', value: T } | { status: 'error', error: unknown } | { status: 'stale' }} Outcome
 */

/**
 * One call's loading / error / data, where only the latest run may change them: an answer that
 * arrives after a newer run started is dropped, so a late answer never replaces a newer one.
 * Failures are written to the developer console after `logAs` (the page's fixed text).
 * @template T
 * @template {unknown[]} A
 * @param {(...args: A) => Promise<T>} call
 * @param {{ initial?: T, logAs?: string }} [options]
 */
export function useAsync(call, { initial, logAs } = {}) {
  const data = /** @type {import('vue').Ref<T | undefined>} */ (shallowRef(initial))
  const error = shallowRef(/** @type {unknown} */ (null))
  const loading = ref(false)
  let latest = 0

  /**
   * @param {A} args
   * @returns {Promise<Outcome<T>>}
   */
  async function run(...args) {
    const ticket = ++latest
    loading.value = true
    try {
      const value = await call(...args)
      if (ticket !== latest) return { status: 'stale' }
      data.value = value
      error.value = null
      return { status: 'ok', value }
    } catch (failure) {
      if (logAs) console.error(logAs, failure)
      if (ticket !== latest) return { status: 'stale' }
      error.value = failure
      return { status: 'error', error: failure }
    } finally {
      if (ticket === latest) loading.value = false
    }
  }

  // Makes every run still on its way stale, e.g. when the view it was for is closed.
  function drop() {
    latest++
    loading.value = false
  }

  return { data, error, loading, run, drop }
}

/**
 * The text to show for a failed call: the server's own error text when its answer carried one.
 * @param {unknown} failure
 * @param {string} [fallback]
 */
export function failureText(failure, fallback = 'Request failed') {
  const data = /** @type {{ data?: { error?: unknown } } | null} */ (failure)?.data
  if (data && typeof data.error === 'string' && data.error !== '') return data.error
  if (failure instanceof Error && failure.message) return failure.message
  return fallback
}
