import { describe, expect, it } from 'vitest'
import { hasConsolePageBehind, isNavItemActive } from '../src/lib/navigation.js'

it.each([
  ['/', '/', true],
  ['/', '/logs', false],
  ['/', '/nothing', false],
  ['/mail-accounts', '/mail-accounts', true],
  ['/mail-accounts', '/mail-accounts/3/emails', true],
  ['/mail-accounts', '/compose', false],
  ['/settings/api', '/settings/api', true],
  ['/logs', '/logs', true],
  ['/logs', '/compose', false],
])('item %s on %s active: %s', (target, path, active) => {
  expect(isNavItemActive(target, path)).toBe(active)
})

describe('a console page behind this one', () => {
  it.each([
    [{ back: '/mail-accounts', current: '/compose' }, true],
    [{ back: null, current: '/compose' }, false],
    [null, false],
    [undefined, false],
  ])('history state %j: %s', (state, expected) => {
    expect(hasConsolePageBehind(state)).toBe(expected)
  })
})
