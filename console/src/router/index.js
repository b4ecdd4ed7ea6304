import { createRouter, createWebHistory } from 'vue-router'

// Each page is its own chunk, fetched the first time it is shown.
export const routes = [
  { path: '/', name: 'Home', component: () => import('../pages/Home.vue') },
  { path: '/mail-accounts', name: 'MailAccounts', component: () => import('../pages/MailAccounts.vue') },
  { path: '/mail-accounts/:id/emails', name: 'Emails', component: () => import('../pages/Emails.vue') },
  { path: '/compose', name: 'ComposeMail', component: () => import('../pages/ComposeMail.vue') },
  { path: '/settings/api', name: 'APISettings', component: () => import('../pages/APISettings.vue') },
  { path: '/logs', name: 'AuditLogs', component: () => import('../pages/AuditLogs.vue') },
]

export default createRouter({ history: createWebHistory('/'), routes })
