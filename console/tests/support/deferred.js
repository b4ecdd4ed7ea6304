// A promise whose settling the test decides.
export function deferred() {
  let resolve, reject
  const promise = new Promise((yes, no) => {
    resolve = yes
    reject = no
  })
  return { promise, resolve, reject }
}

export function apiError(status, error) {
  return Object.assign(new Error(`Request failed with status ${status}: ${error}`), { status, data: { error } })
}
