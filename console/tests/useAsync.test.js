import { describe, expect, it, vi } from 'vitest'
import { useAsync } from '../src/composables/useAsync.js'
import { deferred } from './support/deferred.js'

describe('useAsync', () => {
  it('keeps the answer of the newest run when an older one arrives later', async () => {
    const answers = { a: deferred(), b: deferred() }
    const call = useAsync((key) => answers[key].promise)
    const first = call.run('a')
    const second = call.run('b')
    answers.b.resolve('B')
    expect(await second).toEqual({ status: 'ok', value: 'B' })
    answers.a.resolve('A')
    expect(await first).toEqual({ status: 'stale' })
    expect(call.data.value).toBe('B')
    expect(call.loading.value).toBe(false)
  })

  it('drops a late failure too, and logs every failure with the page text', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {})
    const answers = { a: deferred(), b: deferred() }
    const call = useAsync((key) => answers[key].promise, { logAs: 'Failed to load emails:' })
    const first = call.run('a')
    const second = call.run('b')
    answers.b.resolve('B')
    await second
    const failure = new Error('late')
    answers.a.reject(failure)
    expect(await first).toEqual({ status: 'stale' })
    expect(call.error.value).toBe(null)
    expect(log).toHaveBeenCalledWith('Failed to load emails:', failure)
    log.mockRestore()
  })

  it('reports a current failure as the error, with loading over', async () => {
    const failure = new Error('no')
    const call = useAsync(() => Promise.reject(failure))
    const pending = call.run()
    expect(call.loading.value).toBe(true)
    expect(await pending).toEqual({ status: 'error', error: failure })
    expect(call.error.value).toBe(failure)
    expect(call.loading.value).toBe(false)
  })

  it('drop() makes the run on its way stale', async () => {
    const answer = deferred()
    const call = useAsync(() => answer.promise)
    const pending = call.run()
    call.drop()
    expect(call.loading.value).toBe(false)
    answer.resolve('late')
    expect(await pending).toEqual({ status: 'stale' })
    expect(call.data.value).toBe(undefined)
  })
})
