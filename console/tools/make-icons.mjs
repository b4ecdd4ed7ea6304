// Renders the logo into the PNG and ICO files of public/ with the system's Chromium.
// Run once after changing public/logo-white.svg: node tools/make-icons.mjs
import { chromium } from 'playwright-core'
import { readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

const publicDir = new URL('../public/', import.meta.url).pathname
const svg = readFileSync(join(publicDir, 'logo-white.svg'), 'utf8')
const dataUrl = 'data:image/svg+xml;base64,' + Buffer.from(svg).toString('base64')

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run'],
})
const page = await browser.newPage()

async function render(size, { background = 'transparent', padding = 0 } = {}) {
  await page.setViewportSize({ width: size, height: size })
  await page.setContent(
    `<html><body style="margin:0;background:${background}">` +
      `<img src="${dataUrl}" style="display:block;box-sizing:border-box;width:${size}px;height:${size}px;padding:${padding}px"></body></html>`,
  )
  await page.waitForFunction(() => document.images[0].complete)
  return page.screenshot({ omitBackground: background === 'transparent', clip: { x: 0, y: 0, width: size, height: size } })
}

writeFileSync(join(publicDir, '512x512.png'), await render(512))
writeFileSync(join(publicDir, 'icon_512-bg.png'), await render(500, { background: '#ffffff', padding: 40 }))

// An ICO whose entries are PNG images (supported by every current browser and Windows).
const sizes = [16, 32, 48]
const images = []
for (const size of sizes) images.push(await render(size))
const header = Buffer.alloc(6 + 16 * sizes.length)
header.writeUInt16LE(0, 0)
header.writeUInt16LE(1, 2)
header.writeUInt16LE(sizes.length, 4)
let offset = header.length
sizes.forEach((size, i) => {
  const entry = 6 + 16 * i
  header.writeUInt8(size, entry)
  header.writeUInt8(size, entry + 1)
  header.writeUInt8(0, entry + 2)
  header.writeUInt8(0, entry + 3)
  header.writeUInt16LE(1, entry + 4)
  header.writeUInt16LE(32, entry + 6)
  header.writeUInt32LE(images[i].length, entry + 8)
  header.writeUInt32LE(offset, entry + 12)
  offset += images[i].length
})
writeFileSync(join(publicDir, 'favicon.ico'), Buffer.concat([header, ...images]))
await browser.close()
console.log('icons written to', publicDir)
