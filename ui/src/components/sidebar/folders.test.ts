import { afterEach, describe, expect, it } from 'vitest';
import { setLocale } from '../../lib/i18n';
import { folderLabel, folderTree, type NamedFolder } from './folders';

const user = (displayName: string, delimiter: string | null = '/'): NamedFolder => ({
  role: null,
  displayName,
  delimiter,
});
const rows = (names: NamedFolder[]) => folderTree(names).map((r) => [r.folder.displayName, r.depth, r.label]);

describe('folderTree', () => {
  it('nests a folder under its listed parent, else keeps its longer label at the top', () => {
    expect(rows([user('INBOX/Projects/2024'), user('INBOX/Projects')])).toEqual([
      ['INBOX/Projects', 0, 'Projects'],
      ['INBOX/Projects/2024', 1, '2024'],
    ]);
    expect(rows([user('INBOX/Projects/2024')])).toEqual([['INBOX/Projects/2024', 0, 'Projects/2024']]);
  });

  it('skips a missing level and matches parents ignoring case', () => {
    expect(rows([user('Work/Clients/Acme/2024'), user('work')])).toEqual([
      ['work', 0, 'work'],
      ['Work/Clients/Acme/2024', 1, 'Clients/Acme/2024'],
    ]);
  });

  it('splits on the folder delimiter and sorts by pieces, parents first', () => {
    expect(rows([user('b.a', '.'), user('a.z', '.'), user('a', '.'), user('INBOX', '.')])).toEqual([
      ['a', 0, 'a'],
      ['a.z', 1, 'z'],
      ['b.a', 0, 'b/a'],
      ['INBOX', 0, 'INBOX'],
    ]);
  });

  it('counts every level; the sidebar caps the indent', () => {
    const deep = ['A', 'A/B', 'A/B/C', 'A/B/C/D', 'A/B/C/D/E'].map((n) => user(n));
    expect(folderTree(deep).map((r) => r.depth)).toEqual([0, 1, 2, 3, 4]);
  });
});

describe('folderLabel', () => {
  afterEach(() => setLocale('ar'));

  it.each([
    [{ role: 'junk', displayName: 'Bulk', delimiter: '/' }, 'Spam'],
    [{ role: 'all', displayName: '[Gmail]/All Mail', delimiter: '/' }, 'All Mail'],
    [{ role: null, displayName: 'INBOX.Receipts.2024', delimiter: '.' }, 'Receipts/2024'],
    [{ role: null, displayName: 'INBOX', delimiter: '/' }, 'INBOX'],
    [{ role: null, displayName: 'Notes', delimiter: null }, 'Notes'],
  ])('%j reads %s', async (folder, label) => {
    await setLocale('en');
    expect(folderLabel(folder)).toBe(label);
  });
});
