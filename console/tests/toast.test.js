import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useToastStore } from '../src/stores/toast.js'

beforeEach(() => {
  setActivePinia(createPinia())
  vi.useFakeTimers()
})
afterEach(() => vi.useRealTimers())

describe('notification list', () => {
  it('numbers notifications from 1 and keeps them in the order added', () => {
    const toast = useToastStore()
    expect(toast.add('first')).toBe(1)
    expect(toast.error('second')).toBe(2)
    expect(toast.toasts.map((t) => [t.id, t.message, t.type, t.duration])).toEqual([
      [1, 'first', 'info', 3000],
      [2, 'second', 'error', 3000],
    ])
  })

  it.each([
    ['success', 'success'],
    ['error', 'error'],
    ['warning', 'warning'],
    ['info', 'info'],
  ])('%s() adds a notification of type %s with 3000 ms by default', (method, type) => {
    const toast = useToastStore()
    toast[method]('text')
    expect(toast.toasts[0]).toMatchObject({ message: 'text', type, duration: 3000 })
  })

  it('removes each notification by its own timer', () => {
    const toast = useToastStore()
    toast.info('short', 1000)
    toast.info('long', 5000)
    vi.advanceTimersByTime(999)
    expect(toast.toasts).toHaveLength(2)
    vi.advanceTimersByTime(1)
    expect(toast.toasts.map((t) => t.message)).toEqual(['long'])
    vi.advanceTimersByTime(4000)
    expect(toast.toasts).toHaveLength(0)
  })

  it.each([0, -5])('duration %s stays until removed', (duration) => {
    const toast = useToastStore()
    const id = toast.warning('sticky', duration)
    vi.advanceTimersByTime(60_000)
    expect(toast.toasts).toHaveLength(1)
    toast.remove(id)
    expect(toast.toasts).toHaveLength(0)
  })

  it('remove of a gone id does nothing; ids are not reused after clear', () => {
    const toast = useToastStore()
    const id = toast.info('a', 0)
    toast.info('b', 0)
    toast.remove(id)
    toast.remove(id)
    expect(toast.toasts.map((t) => t.message)).toEqual(['b'])
    toast.clear()
    expect(toast.toasts).toHaveLength(0)
    expect(toast.info('c')).toBe(3)
  })

  it('a timer firing after a manual remove leaves the others alone', () => {
    const toast = useToastStore()
    const id = toast.info('a', 1000)
    toast.info('b', 0)
    toast.remove(id)
    vi.advanceTimersByTime(1000)
    expect(toast.toasts.map((t) => t.message)).toEqual(['b'])
  })
})
