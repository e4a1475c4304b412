// Folder labels shared by the sidebar, the thread list, the palette and the move picker, and the
// tree of user folders in the sidebar.

import { localize } from '../../lib/i18n';

/** The fields of a folder that its label depends on. */
export interface NamedFolder {
  role: string | null;
  displayName: string;
  delimiter?: string | null;
}

const kRoleKeys: Record<string, string> = {
  inbox: 'nav.inbox',
  starred: 'nav.starred',
  sent: 'nav.sent',
  drafts: 'nav.drafts',
  archive: 'nav.archive',
  trash: 'nav.trash',
  junk: 'nav.junk',
  all: 'nav.all_mail',
};

/** The localised label of a role, or null for a folder without a known role. */
export function roleLabel(role: string | null): string | null {
  const key = role ? kRoleKeys[role] : undefined;
  return key ? localize(key) : null;
}

/** A folder's path pieces: its name split on its delimiter, a leading "INBOX" dropped. */
export function folderPath(f: NamedFolder): string[] {
  const pieces = f.displayName.split(f.delimiter || '/');
  if (pieces.length > 1 && pieces[0].toUpperCase() === 'INBOX') pieces.shift();
  return pieces;
}

/**
 * The name to give the native rename when the user typed `typed` over a folder's path: the leading
 * "INBOX" that the path leaves out is kept, so the folder stays where it was.
 */
export function renameTarget(f: NamedFolder, typed: string): string {
  const pieces = f.displayName.split(f.delimiter || '/');
  const hidden = pieces.length > 1 && pieces[0].toUpperCase() === 'INBOX' ? pieces[0] : null;
  if (hidden === null || typed.toUpperCase().startsWith(`${hidden.toUpperCase()}/`)) return typed;
  return `${hidden}/${typed}`;
}

/** The role's label, else the folder's path joined with "/". */
export function folderLabel(f: NamedFolder): string {
  return roleLabel(f.role) ?? folderPath(f).join('/');
}

/** Whether another folder of the same account lies below `folder` (its name continues after the delimiter). */
export function hasSubfolders<F extends NamedFolder & { id: number; accountId: string }>(
  folders: readonly F[],
  folder: F,
): boolean {
  const below = folder.displayName + (folder.delimiter || '/');
  return folders.some((f) => f.id !== folder.id && f.accountId === folder.accountId && f.displayName.startsWith(below));
}

export interface TreeRow<F> {
  folder: F;
  /** Nesting level under the nearest listed parent (0 at the top). */
  depth: number;
  /** The path below that parent, joined with "/". */
  label: string;
  /** The whole path joined with "/". */
  path: string;
}

function comparePaths(a: string[], b: string[]): number {
  for (let i = 0; i < Math.min(a.length, b.length); i++) {
    const c = a[i].localeCompare(b[i]);
    if (c !== 0) return c;
  }
  return a.length - b.length;
}

/**
 * User folders sorted by path and nested under their nearest listed ancestor: a folder whose
 * parent path is not listed stays at the top with its longer label.
 */
export function folderTree<F extends NamedFolder>(folders: readonly F[]): TreeRow<F>[] {
  const sorted = folders
    .map((folder) => ({ folder, pieces: folderPath(folder) }))
    .sort((a, b) => comparePaths(a.pieces, b.pieces));
  const depths = new Map<string, number>();
  const keyOf = (pieces: string[]) => pieces.join('\0').toLowerCase();
  return sorted.map(({ folder, pieces }) => {
    let depth = 0;
    let label = pieces.join('/');
    for (let k = pieces.length - 1; k >= 1; k--) {
      const parent = depths.get(keyOf(pieces.slice(0, k)));
      if (parent !== undefined) {
        depth = parent + 1;
        label = pieces.slice(k).join('/');
        break;
      }
    }
    depths.set(keyOf(pieces), depth);
    return { folder, depth, label, path: pieces.join('/') };
  });
}
