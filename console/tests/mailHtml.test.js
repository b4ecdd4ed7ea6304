// @vitest-environment jsdom
import { describe, expect, it } from 'vitest'
import { MAIL_FRAME_SANDBOX, hasRemoteContent, mailFrameDocument, referencedContentIds } from '../src/lib/mailHtml.js'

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

describe('remote content of mail HTML', () => {
  const policyOf = (doc) => doc.querySelector('meta[http-equiv="Content-Security-Policy"]').getAttribute('content')
  const directive = (policy, name) => policy.split(';').map((d) => d.trim()).find((d) => d.startsWith(name + ' '))

  it.each([
    ['<img src="https://tracker.example/p.gif">', true],
    ['<img src="http://example.com/a.png">', true],
    ['<img src="//example.com/a.png">', true],
    ['<img srcset="small.png 1x, https://example.com/big.png 2x">', true],
    ['<table background="https://example.com/bg.png"><tr><td>x</td></tr></table>', true],
    ['<p style="background:url( \'https://example.com/bg.png\')">x</p>', true],
    ['<style>body { background: url(https://example.com/bg.png) }</style><p>x</p>', true],
    ['<video poster="https://example.com/poster.png"></video>', true],
    ['<a href="https://example.com/">a link is no load</a>', false],
    ['<img src="cid:logo@x">', false],
    ['<img src="data:image/png;base64,iVBORw0KGgo=">', false],
    ['<p style="color: red">plain</p>', false],
  ])('%s loads remotely: %s', (html, remote) => {
    expect(hasRemoteContent(html)).toBe(remote)
  })

  it('blocks every remote load until allowed, and never allows script', () => {
    const blocked = policyOf(frameDoc('<img src="https://example.com/a.png">'))
    expect(directive(blocked, 'default-src')).toBe("default-src 'none'")
    expect(directive(blocked, 'img-src')).toBe('img-src data:')
    expect(directive(blocked, 'font-src')).toBe('font-src data:')
    const allowed = new DOMParser()
      .parseFromString(mailFrameDocument('<img src="https://example.com/a.png">', { remoteAllowed: true }), 'text/html')
      .querySelector('meta[http-equiv="Content-Security-Policy"]')
      .getAttribute('content')
    expect(directive(allowed, 'img-src')).toBe('img-src * data:')
    for (const policy of [blocked, allowed]) {
      expect(directive(policy, 'script-src')).toBe("script-src 'none'")
      expect(directive(policy, 'frame-src')).toBe("frame-src 'none'")
    }
  })

  it('shows cid: images from the addresses given, and leaves unknown ones alone', () => {
    const html = '<img src="cid:logo@x" alt="a"><img src="CID:Chart%40x" alt="b"><img src="cid:gone@x" alt="c">'
    expect(referencedContentIds(html)).toEqual(['logo@x', 'Chart@x', 'gone@x'])
    const inlineImages = new Map([
      ['logo@x', 'data:image/png;base64,AAAA'],
      ['Chart@x', 'data:image/gif;base64,BBBB'],
    ])
    const doc = new DOMParser().parseFromString(mailFrameDocument(html, { inlineImages }), 'text/html')
    expect([...doc.querySelectorAll('img')].map((img) => img.getAttribute('src'))).toEqual([
      'data:image/png;base64,AAAA',
      'data:image/gif;base64,BBBB',
      'cid:gone@x',
    ])
  })
})
