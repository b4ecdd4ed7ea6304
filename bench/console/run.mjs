// Console benchmark: gzip sizes of the built chunks, the time from navigation to the dashboard's
// first paint of data, and the time to a usable mailbox page (its message rows painted) against
// the local Dovecot, in headless Chromium against the real program.
//
//   node bench/console/run.mjs [dist-dir]          (default console/dist)
//   KVT_SERVER_BIN=build/kvt-server RUNS=15 node bench/console/run.mjs
//
// Without KVT_SERVER_BIN only the sizes are measured. The server must embed the same dist.
import { readFileSync, readdirSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { gzipSync } from 'node:zlib'
import { fileURLToPath } from 'node:url'
import { launchBrowser, peerAccount, startPeers, startServer } from '../../tests/browser/harness.mjs'

const root = resolve(fileURLToPath(import.meta.url), '../../..')
const dist = resolve(process.argv[2] || join(root, 'console', 'dist'))
const RUNS = Number(process.env.RUNS || 15)

const kb = (n) => (n / 1024).toFixed(1)

function sizes() {
  const html = readFileSync(join(dist, 'index.html'), 'utf8')
  const main = [...html.matchAll(/(?:src|href)="\/assets\/([^"]+\.(?:js|css))"/g)].map((m) => m[1])
  const assets = readdirSync(join(dist, 'assets'))
  const rows = []
  for (const file of assets.sort()) {
    const bytes = readFileSync(join(dist, 'assets', file))
    rows.push({ file, raw: bytes.length, gzip: gzipSync(bytes, { level: 9 }).length, main: main.includes(file) })
  }
  return rows
}

async function firstDataPaint(url, browser, selector = 'a[href$="/emails"]') {
  const page = await browser.context.newPage()
  // Records the first frame painted after the first element of `selector` exists.
  await page.addInitScript((wanted) => {
    const seen = () => document.querySelector(wanted)
    new MutationObserver((_, observer) => {
      if (!seen()) return
      observer.disconnect()
      requestAnimationFrame(() => {
        window.__dataPaint = performance.now()
      })
    }).observe(document, { childList: true, subtree: true })
  }, selector)
  await page.goto(url, { waitUntil: 'commit' })
  await page.waitForFunction(() => window.__dataPaint !== undefined)
  const value = await page.evaluate(() => window.__dataPaint)
  await page.close()
  return value
}

const rows = sizes()
console.log(`Chunks of ${dist}`)
console.log('| file | raw KB | gzip KB |')
console.log('|---|---|---|')
for (const r of rows) console.log(`| ${r.file}${r.main ? ' (main)' : ''} | ${kb(r.raw)} | ${kb(r.gzip)} |`)
const mainGzip = rows.filter((r) => r.main).reduce((sum, r) => sum + r.gzip, 0)
const mainJsGzip = rows.filter((r) => r.main && r.file.endsWith('.js')).reduce((sum, r) => sum + r.gzip, 0)
console.log(`main script gzip: ${kb(mainJsGzip)} KB; main script + stylesheet gzip: ${kb(mainGzip)} KB`)

if (process.env.KVT_SERVER_BIN) {
  const peers = await startPeers({ messages: 57 })
  const server = await startServer({ caFile: peers.ca_file })
  const browser = await launchBrowser()
  try {
    await server.api.createAccount(peerAccount({ imap_host: '127.0.0.1', imap_port: 993, smtp_host: '', smtp_port: 587, user: 'bench@example.com', password: 'x' }))
    // The browser opens the printed console link once, as its user does; its pages then share the session.
    if (server.consoleLink) {
      const page = await browser.context.newPage()
      await page.goto(server.consoleLink)
      await page.close()
    }
    const times = []
    // One warm-up load; then each run in a fresh page (the browser cache stays warm, as for a user).
    await firstDataPaint(server.url, browser)
    for (let i = 0; i < RUNS; i++) times.push(await firstDataPaint(server.url, browser))
    times.sort((a, b) => a - b)
    const pick = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))]
    console.log(`dashboard first data paint over ${RUNS} loads: median ${pick(0.5).toFixed(1)} ms, min ${times[0].toFixed(1)} ms, max ${times.at(-1).toFixed(1)} ms`)

    // Cold: the cache cleared before each load.
    const cold = []
    const cdp = await browser.context.newCDPSession(await browser.context.newPage())
    for (let i = 0; i < Math.min(RUNS, 5); i++) {
      await cdp.send('Network.clearBrowserCache')
      cold.push(await firstDataPaint(server.url, browser))
    }
    cold.sort((a, b) => a - b)
    console.log(`cold cache (${cold.length} loads): median ${cold[Math.floor(cold.length / 2)].toFixed(1)} ms`)

    // A usable mailbox: its first page of messages painted, fetched over IMAP from Dovecot.
    const inbox = await server.api.createAccount(peerAccount(peers, { name: 'Bench inbox' }))
    const mailbox = `${server.url}/mail-accounts/${inbox.id}/emails`
    const row = '[data-testid="message-row"] button'
    await firstDataPaint(mailbox, browser, row)
    const usable = []
    for (let i = 0; i < RUNS; i++) usable.push(await firstDataPaint(mailbox, browser, row))
    usable.sort((a, b) => a - b)
    const at = (q) => usable[Math.min(usable.length - 1, Math.floor(q * usable.length))]
    console.log(`mailbox usable (20 of 57 rows painted) over ${RUNS} loads: median ${at(0.5).toFixed(1)} ms, min ${usable[0].toFixed(1)} ms, max ${usable.at(-1).toFixed(1)} ms`)
  } finally {
    await browser.close()
    await server.stop()
    await peers.stop()
  }
}
