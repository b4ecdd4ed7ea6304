// Mounts a page of the console the way the app does (Pinia, the real route table on an in-memory
// history) with the toast list beside it, so tests see what the user sees.
import { defineComponent, h } from 'vue'
import { createPinia } from 'pinia'
import { createMemoryHistory, createRouter, RouterView } from 'vue-router'
import { render } from '@testing-library/vue'
import { routes } from '../../src/router/index.js'
import ToastContainer from '../../src/components/ToastContainer.vue'

export { apiError, deferred } from './deferred.js'

export async function mountAt(path) {
  const router = createRouter({ history: createMemoryHistory(), routes })
  await router.push(path)
  await router.isReady()
  const Shell = defineComponent({ render: () => [h(RouterView), h(ToastContainer)] })
  const view = render(Shell, { global: { plugins: [createPinia(), router] } })
  return { ...view, router }
}

// The whole console as main.js mounts it (the frame, its status poll, the locked page), at `path`.
export async function mountApp(path) {
  const { default: App } = await import('../../src/App.vue')
  const router = createRouter({ history: createMemoryHistory(), routes })
  await router.push(path)
  await router.isReady()
  const view = render(App, { global: { plugins: [createPinia(), router] } })
  return { ...view, router }
}
