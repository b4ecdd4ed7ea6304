// Shared fixture of the browser journeys: the real mail peers, the real program with the console
// embedded, and Debian's Chromium driven by playwright-core.
//
// Environment:
//   KVT_SERVER_BIN     the built kvt-server (required)
//   CHROMIUM_BIN       default /usr/bin/chromium
//   KVT_ARTIFACTS_DIR  where screenshots go (default <repo>/build/browser-artifacts)
//   PYTHON             default /usr/bin/python3 (Debian's, with aiosmtpd)

import { spawn } from 'node:child_process'
import { createWriteStream, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import assert from 'node:assert/strict'
import { createInterface } from 'node:readline'
import { createRequire } from 'node:module'

const here = dirname(fileURLToPath(import.meta.url))
export const repoRoot = resolve(here, '../..')
// playwright-core is installed with the console's packages.
const require = createRequire(join(repoRoot, 'console', 'package.json'))
const { chromium } = require('playwright-core')

const PYTHON = process.env.PYTHON || '/usr/bin/python3'
const CHROMIUM = process.env.CHROMIUM_BIN || '/usr/bin/chromium'

export const WIDE = { width: 1280, height: 800 }
export const NARROW = { width: 390, height: 844 }

export function artifactsDir() {
  const dir = process.env.KVT_ARTIFACTS_DIR || join(repoRoot, 'build', 'browser-artifacts')
  mkdirSync(dir, { recursive: true })
  return dir
}

function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer()
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolvePort(port))
    })
  })
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// Retries fn until it stops throwing; rethrows its last failure after `timeout` ms.
export async function eventually(fn, timeout = 10000, interval = 100) {
  const end = Date.now() + timeout
  for (;;) {
    try {
      return await fn()
    } catch (error) {
      if (Date.now() >= end) throw error
      await sleep(interval)
    }
  }
}

function stopProcess(child, signal = 'SIGTERM') {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve()
  return new Promise((done) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000)
    child.once('exit', () => {
      clearTimeout(timer)
      done()
    })
    child.kill(signal)
  })
}

// tests/peers/run_peers.py: CA, Dovecot and the SMTP peer, with a filled INBOX. `script` names
// another starter (a path from the repository's root) that takes --dir and `args` and prints the
// same kind of line.
export async function startPeers({ messages = 57, script, args = [] } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'kvt-peers-'))
  const command = script
    ? [join(repoRoot, script), '--dir', dir, ...args]
    : [join(repoRoot, 'tests/peers/run_peers.py'), '--dir', dir, '--messages', String(messages)]
  const child = spawn(PYTHON, command, { stdio: ['ignore', 'pipe', 'pipe'] })
  const errors = []
  child.stderr.on('data', (chunk) => errors.push(chunk))
  const lines = createInterface({ input: child.stdout })
  const info = await new Promise((resolveInfo, reject) => {
    lines.once('line', (line) => resolveInfo(JSON.parse(line)))
    child.once('exit', (code) => reject(new Error(`peers exited with ${code}: ${Buffer.concat(errors).toString()}`)))
  })
  return {
    ...info,
    dir,
    // Sessions the SMTP peer has closed, as the peer recorded them.
    smtpSessions() {
      return readFileSync(info.smtp_sessions, 'utf8')
        .split('\n')
        .filter((l) => l.trim())
        .map((l) => JSON.parse(l))
        .filter((e) => e.event !== 'open')
        .map((e) => e.session)
    },
    async stop() {
      await stopProcess(child)
      rmSync(dir, { recursive: true, force: true })
    },
  }
}

// The real program, in a working directory of its own (so a fresh database), trusting the test CA.
export async function startServer({ caFile } = {}) {
  const bin = process.env.KVT_SERVER_BIN
  assert.ok(bin, 'KVT_SERVER_BIN must name the built kvt-server')
  const cwd = mkdtempSync(join(tmpdir(), 'kvt-server-'))
  const port = await freePort()
  const env = {
    ...process.env,
    KVT_NO_BROWSER: '1',
    KVT_HOST: '127.0.0.1',
    KVT_PORT: String(port),
    KVT_DB_PATH: join(cwd, 'db', 'kvt.db'),
  }
  if (caFile) {
    env.SSL_CERT_FILE = caFile
    delete env.SSL_CERT_DIR
  }
  const child = spawn(bin, [], { cwd, env, stdio: ['ignore', 'pipe', 'pipe'] })
  child.stdout.pipe(createWriteStream(join(cwd, 'stdout.log')))
  child.stderr.pipe(createWriteStream(join(cwd, 'stderr.log')))
  const errorLines = []
  createInterface({ input: child.stderr }).on('line', (line) => errorLines.push(line))
  const url = `http://127.0.0.1:${port}`
  let consoleLink = null
  await eventually(async () => {
    if (child.exitCode !== null) throw new Error(`kvt-server exited with ${child.exitCode}`)
    const res = await fetch(url + '/api/status')
    assert.equal(res.status, 200)
  }, 20000)
    .then(async () => {
      // A program whose console opens only through the link it prints: wait for that line.
      if (await consoleIsLocked(url)) consoleLink = await eventually(() => linkFrom(errorLines), 20000)
    })
    .catch((error) => {
    child.kill('SIGKILL')
    const log = (() => {
      try {
        return readFileSync(join(cwd, 'stderr.log'), 'utf8')
      } catch {
        return ''
      }
    })()
    throw new Error(`kvt-server did not start: ${error.message}\n${log}`)
    })
  const api = serverApi(url, consoleLink)
  await api.signIn()
  return {
    url,
    port,
    cwd,
    // The link of the "Console: ..." line, or null for a program that prints none.
    consoleLink,
    api,
    async stop() {
      // A server that ended before its suite did shows why, before its folder goes.
      if (child.exitCode !== null || child.signalCode !== null) {
        console.error(`kvt-server ended early (${child.exitCode ?? child.signalCode}):\n` + readFileSync(join(cwd, 'stderr.log'), 'utf8'))
      }
      await stopProcess(child)
      rmSync(cwd, { recursive: true, force: true })
    },
  }
}

// The program prints, after "KVT Server running on <url>", the line "Console: <url>/?key=<key>".
function linkFrom(lines) {
  const line = lines.find((l) => /\bConsole: http/.test(l))
  assert.ok(line, 'no "Console:" line on standard error yet')
  return line.slice(line.indexOf('Console: ') + 'Console: '.length).trim()
}

async function consoleIsLocked(url) {
  const res = await fetch(url + '/server/sessions')
  if (res.status !== 401) return false
  const body = await res.json().catch(() => ({}))
  return typeof body.error === 'string' && body.error.startsWith('console locked')
}

// Direct calls of the console API, to set up state and to check what the console did. They
// carry the session that opening the console link gives, as a browser's calls do.
function serverApi(url, consoleLink) {
  let cookie = ''
  async function call(method, path, body, headers = {}) {
    const res = await fetch(url + path, {
      method,
      headers: { 'Content-Type': 'application/json', ...(cookie ? { Cookie: cookie } : {}), ...headers },
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    const text = await res.text()
    let data
    try {
      data = text ? JSON.parse(text) : undefined
    } catch {
      data = text
    }
    return { status: res.status, data }
  }
  return {
    call,
    // Opens the console link and keeps the session cookie it sets (again after a sign-out
    // everywhere); nothing for a program without the link.
    async signIn() {
      if (!consoleLink) return
      const res = await fetch(consoleLink, { redirect: 'manual' })
      assert.equal(res.status, 303, `opening the console link answered ${res.status}`)
      cookie = res.headers
        .getSetCookie()
        .map((c) => c.split(';')[0])
        .join('; ')
      assert.ok(cookie, 'the console link set no cookie')
    },
    async createAccount(fields) {
      const { status, data } = await call('POST', '/server/mail-accounts', fields)
      assert.equal(status, 201, JSON.stringify(data))
      return data
    },
    async accounts() {
      return (await call('GET', '/server/mail-accounts')).data
    },
    async settings() {
      return (await call('GET', '/server/settings')).data
    },
    async token() {
      return (await call('GET', '/server/settings/token')).data
    },
    async enableApi(enabled = true) {
      return (await call('PUT', '/server/settings', { enabled })).data
    },
    async regenerateToken() {
      return (await call('POST', '/server/settings/regenerate-token')).data.auth_token
    },
    async createToken(fields) {
      const { status, data } = await call('POST', '/server/tokens', fields)
      assert.equal(status, 201, JSON.stringify(data))
      return data
    },
    async tokens() {
      return (await call('GET', '/server/tokens')).data.tokens
    },
    async auditLogs(page = 1, pageSize = 50) {
      return (await call('GET', `/server/audit-logs?page=${page}&page_size=${pageSize}`)).data
    },
    // One public API request, which the server audits.
    async publicGet(params, token) {
      const query = new URLSearchParams(params).toString()
      return call('GET', `/api/mails?${query}`, undefined, token ? { 'X-API-Token': token } : {})
    },
  }
}

// An account on the peers; overrides change any field.
export function peerAccount(peers, overrides = {}) {
  return {
    name: 'Reader',
    imap_host: peers.imap_host,
    imap_port: peers.imap_port,
    smtp_host: peers.smtp_host,
    smtp_port: peers.smtp_port,
    email: peers.user,
    app_password: peers.password,
    ...overrides,
  }
}

export async function launchBrowser() {
  // A fresh profile for every run.
  const profile = mkdtempSync(join(tmpdir(), 'kvt-chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: WIDE,
    // The console then moves nothing: a page is ready as soon as what it waits for is there.
    reducedMotion: 'reduce',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
  return {
    context,
    async close() {
      await context.close()
      rmSync(profile, { recursive: true, force: true })
    },
  }
}

// Signs the browser in as its user does: by opening the link the program printed. The session
// cookie then serves every page of the browser. A program that prints no link needs nothing.
export async function openConsoleLink(browser, server) {
  if (!server.consoleLink) return
  const page = await browser.context.newPage()
  await page.goto(server.consoleLink)
  // The link answers with a redirect to the console itself.
  await page.waitForURL(server.url + '/')
  await page.close()
}

// What a journey file runs against: the mail peers (only when `messages` or `peers` is given: that
// many messages in the INBOX, or the options of startPeers), the program trusting their CA, and a
// browser. Whatever started is stopped again when a later step fails, so a failed start leaves
// nothing running.
export async function startWorld({ messages, peers } = {}) {
  const world = {}
  try {
    if (peers !== undefined) world.peers = await startPeers(peers)
    else if (messages !== undefined) world.peers = await startPeers({ messages })
    world.server = await startServer({ caFile: world.peers?.ca_file })
    world.browser = await launchBrowser()
    await openConsoleLink(world.browser, world.server)
    return world
  } catch (error) {
    await stopWorld(world)
    throw error
  }
}

export async function stopWorld({ peers, server, browser } = {}) {
  await browser?.close()
  await server?.stop()
  await peers?.stop()
}

// A page that records every dialog (and answers it as told), console errors and requests.
export async function openPage(browser, url, { viewport = WIDE, dark = null } = {}) {
  const page = await browser.context.newPage()
  await page.setViewportSize(viewport)
  const record = { dialogs: [], requests: [], pageErrors: [] }
  let answer = 'dismiss'
  page.on('dialog', async (dialog) => {
    record.dialogs.push({ type: dialog.type(), message: dialog.message() })
    if (answer === 'accept') await dialog.accept()
    else await dialog.dismiss()
  })
  page.on('request', (req) => record.requests.push({ method: req.method(), url: req.url() }))
  page.on('pageerror', (error) => record.pageErrors.push(String(error)))
  if (dark !== null) {
    await page.goto(url + '/favicon.ico')
    await page.evaluate((value) => localStorage.setItem('darkMode', value), String(dark))
  }
  await page.goto(url)
  return Object.assign(page, {
    record,
    answerDialogs(how) {
      answer = how
    },
    requestsMatching(method, pathPart) {
      return record.requests.filter((r) => r.method === method && new URL(r.url).pathname.includes(pathPart))
    },
  })
}

// The texts of the visible notifications, top to bottom.
export async function toastTexts(page) {
  return page.locator('[role="alert"]').allTextContents().then((all) => all.map((t) => t.trim()))
}

export async function expectToast(page, text, type) {
  const toast = page.locator(`[role="alert"]${type ? `[data-type="${type}"]` : ''}`, { hasText: text })
  await toast.first().waitFor({ state: 'visible', timeout: 15000 })
}

export async function screenshot(page, name) {
  const file = join(artifactsDir(), `${name}.png`)
  await page.screenshot({ path: file, fullPage: false })
  return file
}

// axe-core (installed with the console's packages), injected into the page and run at
// WCAG 2.2 AA. Returns the violations, each with its rule, impact and the offending elements.
// It is evaluated as a script rather than added as a tag: a tag's load also fails on any error
// the page reports meanwhile, such as a mail's remote image refused by the message frame.
const AXE_SOURCE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8')
export const WCAG_22_AA = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa']

export async function axeViolations(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(AXE_SOURCE)
  const result = await page.evaluate(
    (tags) => window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] }),
    WCAG_22_AA,
  )
  return result.violations.map((v) => ({
    rule: v.id,
    impact: v.impact,
    nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary.split('\n').slice(1).join(' ').trim()}`),
  }))
}
