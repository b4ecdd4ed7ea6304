import { createRouter, createWebHistory } from 'vue-router'

// A query parameter's value as text (the first when repeated), or undefined.
function firstQueryValue(value) {
  const first = Array.isArray(value) ? value[0] : value
  return first === undefined || first === null ? undefined : String(first)
}

// Route parameters reach the pages as props, which the pages watch.
// Each page is its own chunk, fetched the first time it is shown.
export const routes = [
  { path: '/', name: 'Home', component: () => import('../pages/Home.vue') },
  {
    path: '/mail-accounts',
    name: 'MailAccounts',
    component: () => import('../pages/MailAccounts.vue'),
    props: (route) => ({ test: firstQueryValue(route.query.test) }),
  },
  { path: '/mail-accounts/:id/emails', name: 'Emails', component: () => import('../pages/Emails.vue'), props: true },
  {
    path: '/compose',
    name: 'ComposeMail',
    component: () => import('../pages/ComposeMail.vue'),
    props: (route) => ({ account: firstQueryValue(route.query.account) }),
  },
  { path: '/extensions', name: 'Extensions', component: () => import('../pages/Extensions.vue') },
  { path: '/settings/api', name: 'APISettings', component: () => import('../pages/APISettings.vue') },
  { path: '/logs', name: 'AuditLogs', component: () => import('../pages/AuditLogs.vue') },
]

export default createRouter({ history: createWebHistory('/'), routes })
