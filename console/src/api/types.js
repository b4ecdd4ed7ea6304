// The shapes the console API sends and takes, checked by `tsc --checkJs` (npm test). Other files
// name them as JSDoc types: /** @type {import('./types.js').Folder} */.

/**
 * @typedef {object} MailAccount
 * @property {number} id
 * @property {string} name
 * @property {string} imap_host
 * @property {number} imap_port
 * @property {string} [smtp_host]
 * @property {number} [smtp_port]
 * @property {string} email
 * @property {string} [created_at]
 * @property {string} [updated_at]
 */

/**
 * @typedef {object} SendOptions
 * @property {boolean} save_sent
 */

/**
 * The account form: the body of create and update. An emptied port input holds ''.
 * @typedef {object} AccountForm
 * @property {string} name
 * @property {string} imap_host
 * @property {number | ''} imap_port
 * @property {string} smtp_host
 * @property {number | ''} smtp_port
 * @property {string} email
 * @property {string} app_password
 * @property {boolean} [save_sent]
 */

/** @typedef {'imap' | 'smtp'} TestProtocol */

/**
 * @typedef {object} TestResult
 * @property {boolean} success
 * @property {string} [message]
 * @property {string} [error]
 */

/**
 * What a send carries. The optional fields are left out of the body when empty, so a plain
 * message is sent exactly as before; files make the body multipart/form-data.
 * @typedef {object} OutgoingMessage
 * @property {string} to
 * @property {string} subject
 * @property {string} body
 * @property {boolean} html
 * @property {string} [cc]
 * @property {string} [bcc]
 * @property {number} [reply_to_uid]
 * @property {string} [reply_folder]
 * @property {File[]} [attachments]
 */

/**
 * @typedef {object} Folder
 * @property {string} name
 * @property {string} delimiter
 * @property {string} special_use
 * @property {number} total
 * @property {number} unread
 */

/**
 * @typedef {object} MessageSummary
 * @property {number} uid
 * @property {string} from
 * @property {string[]} to
 * @property {string[]} cc
 * @property {string} subject
 * @property {string} date
 * @property {boolean} is_read
 * @property {boolean} is_flagged
 * @property {boolean} has_attachments
 * @property {number} size
 */

/**
 * @typedef {object} MessagePage
 * @property {MessageSummary[]} messages
 * @property {number} total
 * @property {number} page
 * @property {number} page_size
 * @property {number} uid_validity
 */

/**
 * @typedef {object} Attachment
 * @property {string} part
 * @property {string} filename
 * @property {string} content_type
 * @property {number} size
 * @property {string} content_id
 * @property {boolean} inline
 */

/**
 * @typedef {object} FullMessage
 * @property {number} uid
 * @property {string} from
 * @property {string[]} to
 * @property {string[]} cc
 * @property {string[]} reply_to
 * @property {string} date
 * @property {string} subject
 * @property {string} message_id
 * @property {string} references
 * @property {string} text_body
 * @property {string} html_body
 * @property {Attachment[]} attachments
 * @property {boolean} [is_read]
 * @property {boolean} [is_flagged]
 */

/**
 * @typedef {object} FlagChanges
 * @property {boolean} [is_read]
 * @property {boolean} [is_flagged]
 */

/**
 * @typedef {object} ApiSettings
 * @property {boolean} enabled
 * @property {boolean} has_token
 */

/**
 * @typedef {object} AuditLog
 * @property {number} id
 * @property {string} created_at
 * @property {string} extension_id
 * @property {string} extension_version
 * @property {string} method
 * @property {string} endpoint
 * @property {number} response_status
 * @property {string} ip_address
 * @property {string} user_agent
 * @property {string} request_body
 * @property {string} [token_name] the token the call came with: "full-access token", an extension
 *   token's name, or "" when it carried no valid token
 */

/**
 * @typedef {object} AuditLogPage
 * @property {AuditLog[]} logs
 * @property {number} total
 * @property {number} total_pages
 */

/**
 * A browser signed in to the console (through the link the program prints at start).
 * @typedef {object} ConsoleSession
 * @property {number} id
 * @property {string} created_at
 * @property {string} last_used_at
 * @property {string} user_agent
 * @property {boolean} current true for the browser that asked
 */

/**
 * @typedef {object} SignOutResult
 * @property {string} message
 * @property {number} ended how many sessions were ended, this browser's included
 */

/** @typedef {'read' | 'send' | 'modify'} TokenScope */

/**
 * A token of one browser extension: it opens only its accounts, for its scopes. The token text
 * itself is answered once, when it is made (CreatedExtensionToken).
 * @typedef {object} ExtensionToken
 * @property {number | string} id
 * @property {string} name
 * @property {string} extension_id
 * @property {TokenScope[]} scopes
 * @property {'all' | number[]} accounts
 * @property {string} created_at
 * @property {string | null} expires_at
 * @property {string | null} last_used_at
 * @property {string} last_four the token's last four characters, to tell tokens apart
 */

/**
 * @typedef {ExtensionToken & { token: string }} CreatedExtensionToken
 */

/**
 * What making a token sends.
 * @typedef {object} ExtensionTokenRequest
 * @property {string} name
 * @property {string} extension_id
 * @property {TokenScope[]} scopes
 * @property {'all' | number[]} accounts
 * @property {string | null} expires_at RFC 3339, or null for a token that does not expire
 */

/**
 * Calls per day of each token over the last 14 days; `days` runs oldest first, today last, and
 * each count list lines up with it.
 * @typedef {object} TokenUsage
 * @property {string[]} days YYYY-MM-DD
 * @property {Record<string, { ok: number[], refused: number[] }>} usage keyed by token id
 */

/**
 * @typedef {object} ServerStatus
 * @property {{ status: string, server?: { host: string, port: number } }} data
 */

/**
 * A sign-in provider as the server lists it; the client secret is never answered.
 * @typedef {object} OAuthProvider
 * @property {string} name
 * @property {boolean} configured
 * @property {string} client_id
 * @property {string} [authorization_endpoint]
 * @property {string} [token_endpoint]
 * @property {string[]} [scopes]
 */

/**
 * What saving a provider sends: the endpoints and scopes only for custom providers, the secret
 * only when one was typed.
 * @typedef {object} OAuthProviderSettings
 * @property {string} client_id
 * @property {string} [client_secret]
 * @property {string} [authorization_endpoint]
 * @property {string} [token_endpoint]
 * @property {string[]} [scopes]
 */

/**
 * A sign-in to start: for a new account (name, hosts and ports optional, else the address's
 * preset) or, with account_id, again for a stored account.
 * @typedef {object} OAuthStartRequest
 * @property {string} provider
 * @property {string} email
 * @property {string} [name]
 * @property {string} [imap_host]
 * @property {number} [imap_port]
 * @property {string} [smtp_host]
 * @property {number} [smtp_port]
 * @property {number} [account_id]
 */

/**
 * @typedef {object} OAuthStart
 * @property {string} authorize_url the provider's page, for the user's browser
 * @property {string} state
 */

/**
 * @typedef {{ status: 'pending' } | { status: 'done', account_id: number } | { status: 'failed', error: string }} OAuthFlow
 */

/**
 * An account that signs in with a provider.
 * @typedef {object} OAuthAccount
 * @property {number} account_id
 * @property {string} provider
 * @property {boolean} needs_sign_in
 * @property {string} error "" or the last sign-in failure
 */

export {}
