// @vitest-environment jsdom
import { describe, expect, it } from 'vitest'
import { MAIL_FRAME_SANDBOX, mailFrameDocument } from '../src/lib/mailHtml.js'

function frameDoc(html) {
  return new DOMParser().parseFromString(mailFrameDocument(html), 'text/html')
}

const activeAttributes = (doc) =>
  [...doc.querySelectorAll('*')].flatMap((el) =>
    [...el.attributes].filter((a) => /^on/i.test(a.name) || /^\s*javascript:/i.test(a.value)).map((a) => `${el.tagName}.${a.name}`),
  )

describe('mail HTML for the frame', () => {
  it.each([
    ['script element', '<p>hi</p><script>parent.pwned = 1</script>'],
    ['image error handler', '<img src="x" onerror="parent.pwned = 1">'],
    ['svg load handler', '<svg onload="parent.pwned = 1"><circle r="2"/></svg>'],
    ['script link', '<a href="javascript:parent.pwned=1">click</a>'],
    ['upper-case script link', '<a href=" JaVaScRiPt:alert(1)">click</a>'],
    ['body handler', '<html><body onload="alert(1)"><p>x</p></body></html>'],
    ['nested iframe', '<iframe srcdoc="<script>alert(1)</script>"></iframe>'],
    ['object', '<object data="evil.swf"></object><embed src="evil.swf">'],
    ['meta refresh', '<meta http-equiv="refresh" content="0;url=javascript:alert(1)">'],
    ['form action', '<form action="javascript:alert(1)"><button>go</button></form>'],
  ])('removes the active content of a %s', (_, html) => {
    const doc = frameDoc(html)
    expect(doc.querySelectorAll('script, iframe, object, embed').length).toBe(0)
    expect(doc.querySelectorAll('meta[http-equiv="refresh"]').length).toBe(0)
    expect(activeAttributes(doc)).toEqual([])
  })

  it('keeps the message content and its own styles', () => {
    const doc = frameDoc(
      '<html><head><style>.x{color:red}</style></head><body><table width="600"><tr><td class="x">Cell</td></tr></table><img src="cid:logo" alt="Logo"></body></html>',
    )
    expect(doc.querySelector('td.x').textContent).toBe('Cell')
    expect([...doc.querySelectorAll('style')].map((s) => s.textContent).join('')).toContain('.x{color:red}')
    expect(doc.querySelector('img').getAttribute('alt')).toBe('Logo')
  })

  it('opens links in a new tab without a handle back', () => {
    const doc = frameDoc('<p><a href="https://example.com/a">a</a> <a name="anchor">b</a></p>')
    const link = doc.querySelector('a[href]')
    expect(link.getAttribute('target')).toBe('_blank')
    expect(link.getAttribute('rel')).toBe('noopener noreferrer')
    expect(doc.querySelector('base').getAttribute('target')).toBe('_blank')
  })

  it('carries the frame styles and a policy that forbids script', () => {
    const doc = frameDoc('<p>x</p>')
    const policy = doc.querySelector('meta[http-equiv="Content-Security-Policy"]').getAttribute('content')
    expect(policy).toContain("script-src 'none'")
    const style = doc.querySelector('head style').textContent
    expect(style).toContain('-apple-system')
    expect(style).toMatch(/img \{ max-width: 100%/)
    expect(style).toMatch(/a \{ color: #0ea5e9; text-decoration: none; \}/)
    expect(style).toMatch(/a:hover \{ text-decoration: underline; \}/)
  })

  it('the sandbox allows popups but never scripts or the console origin', () => {
    const flags = MAIL_FRAME_SANDBOX.split(' ')
    expect(flags).toContain('allow-popups')
    expect(flags).toContain('allow-popups-to-escape-sandbox')
    expect(flags).not.toContain('allow-scripts')
    expect(flags).not.toContain('allow-same-origin')
  })
})
