// The folder list of the mailbox page: INBOX first, then the special-use folders, then the rest
// by name, each nested folder indented under the folders above it.
/** @typedef {{ name: string, delimiter: string, special_use: string, total: number, unread: number }} Folder */

const SPECIAL_ORDER = ['drafts', 'sent', 'archive', 'all', 'flagged', 'junk', 'trash']
const OTHER_RANK = SPECIAL_ORDER.length + 1

/** @param {Folder} folder */
const isInbox = (folder) => folder.name.toUpperCase() === 'INBOX'

/** @param {Folder} folder */
function rankOf(folder) {
  if (isInbox(folder)) return 0
  const special = SPECIAL_ORDER.indexOf(folder.special_use)
  return special === -1 ? OTHER_RANK : special + 1
}

// The pieces of a hierarchical name: "Work/2025" with delimiter "/" is ["Work", "2025"].
/** @param {Folder} folder */
export function nameParts(folder) {
  return folder.delimiter ? folder.name.split(folder.delimiter) : [folder.name]
}

/** @param {string[]} a @param {string[]} b */
function compareParts(a, b) {
  for (let i = 0; i < Math.min(a.length, b.length); i++) {
    const order = a[i].localeCompare(b[i], undefined, { sensitivity: 'base' }) || (a[i] < b[i] ? -1 : a[i] > b[i] ? 1 : 0)
    if (order !== 0) return order
  }
  return a.length - b.length
}

/**
 * @param {Folder[]} folders
 * @returns {{ folder: Folder, label: string, depth: number }[]}
 */
export function orderFolders(folders) {
  const sorted = [...folders].sort((a, b) => rankOf(a) - rankOf(b) || compareParts(nameParts(a), nameParts(b)))
  const othersByName = new Set(sorted.filter((f) => rankOf(f) === OTHER_RANK).map((f) => f.name))
  return sorted.map((folder) => {
    const parts = nameParts(folder)
    if (rankOf(folder) !== OTHER_RANK || parts.length === 1) return { folder, label: folder.name, depth: 0 }
    // Indented once for every listed folder above it in the hierarchy; the label is what the
    // indentation does not already say.
    let depth = 0
    let shownFrom = 0
    for (let i = 1; i < parts.length; i++) {
      if (othersByName.has(parts.slice(0, i).join(folder.delimiter))) {
        depth++
        shownFrom = i
      }
    }
    return { folder, label: parts.slice(shownFrom).join(folder.delimiter), depth }
  })
}

// Where the page opens: the INBOX, or the first folder when a server has none by that name.
/** @param {Folder[]} folders */
export function defaultFolder(folders) {
  return (folders.find(isInbox) ?? folders[0])?.name ?? 'INBOX'
}

/** @param {Folder | null | undefined} folder */
export const isTrash = (folder) => folder?.special_use === 'trash'
