// Checks of the compose form, in their order; the first failure's text, or null.
const PLAUSIBLE_ADDRESS = /^[^\s@]+@[^\s@]+\.[^\s@]+$/

export function isPlausibleAddress(text) {
  return PLAUSIBLE_ADDRESS.test(text)
}

// The first piece of a comma-separated address list that is no plausible address, or undefined.
function implausibleAddress(list) {
  return String(list ?? '')
    .split(',')
    .map((piece) => piece.trim())
    .filter((piece) => piece !== '')
    .find((piece) => !isPlausibleAddress(piece))
}

export function checkComposeForm(form) {
  if (!form.account_id) return 'Please select an account'
  if (!form.to) return 'Please enter a recipient'
  for (const list of [form.to, form.cc, form.bcc]) {
    const bad = implausibleAddress(list)
    if (bad !== undefined) return 'Invalid email address: ' + bad
  }
  if (!form.subject) return 'Please enter a subject'
  if (!form.body) return 'Please enter the email body'
  return null
}

// The error text of a failed send: the server's own words when its answer carries them.
export function sendFailureText(error) {
  const text = error?.data?.error
  return typeof text === 'string' && text !== '' ? text : 'Failed to send email'
}
