import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import MovePicker from './MovePicker.svelte';
import FolderEditor from './FolderEditor.svelte';
import { FakeShell, settle } from '../../test/fake-shell';
import { bootMail, convRows, folder } from '../../test/mail-fixtures';
import { mail } from '../../lib/stores/mail';
import { ui } from '../../lib/stores/ui';
import { setLocale } from '../../lib/i18n';

let shell: FakeShell;
beforeAll(() => setLocale('en'));
beforeEach(() => {
  shell = new FakeShell().install();
});
afterEach(() => {
  cleanup();
  ui.closeMove();
  ui.closeFolderEditor();
  mail.stop();
  shell.uninstall();
});

describe('MovePicker', () => {
  const targets = [folder(12, 'archive', 'Archive'), folder(13, null, 'INBOX/Receipts'), folder(14, null, 'Travel')];

  async function openPicker() {
    // The inbox is the folder being viewed.
    await bootMail(
      shell,
      convRows(3).map((r) => ({ ...r, messageId: r.id * 10 })),
    );
    shell.answer('move_targets', { ok: targets });
    render(MovePicker);
    ui.openMove({ rowKeys: [10, 20], messageIds: [10, 20] });
    await settle();
  }

  const options = () => screen.queryAllByRole('option').map((o) => o.textContent!.trim());
  const type = (text: string) =>
    fireEvent.input(screen.getByRole('textbox', { name: 'Move to folder' }), { target: { value: text } });

  it.each([
    { typed: '', shown: ['Archive', 'Receipts', 'Travel'] },
    { typed: 're', shown: ['Receipts', '+ Create “re” and move'] },
    { typed: '  TRAVEL ', shown: ['Travel'] },
    { typed: 'inbox', shown: [] },
    { typed: 'Boats', shown: ['+ Create “Boats” and move'] },
  ])('typing $typed offers $shown', async ({ typed, shown }) => {
    await openPicker();
    expect(shell.callsOf('move_targets')[0].args).toEqual({ messageIds: [10, 20] });
    await type(typed);
    expect(options()).toEqual(shown);
    if (!shown.length) expect(screen.getByText('No matching folder')).toBeTruthy();
  });

  it('Enter moves to the active folder and removes the rows at once', async () => {
    await openPicker();
    const input = screen.getByRole('textbox', { name: 'Move to folder' });
    await fireEvent.keyDown(input, { key: 'ArrowDown' });
    await fireEvent.keyDown(input, { key: 'ArrowDown' });
    await fireEvent.keyDown(input, { key: 'ArrowDown' });
    await fireEvent.keyDown(input, { key: 'Enter' });
    expect(shell.callsOf('move_messages')[0].args).toEqual({
      messageIds: [10, 20],
      destFolderId: 14,
      newFolderName: null,
    });
    expect(mail.threads.map((r) => r.id)).toEqual([3]);
    expect(ui.movePicker).toBeNull();
  });

  it('choosing the create option sends the trimmed name and no folder', async () => {
    await openPicker();
    await type('  Boats ');
    await fireEvent.click(screen.getByRole('option'));
    expect(shell.callsOf('move_messages')[0].args).toEqual({
      messageIds: [10, 20],
      destFolderId: null,
      newFolderName: 'Boats',
    });
  });

  describe('asked for before its messages are known', () => {
    // The picker shown for rows 1 and 2 of three, their messages (10 and 20) a promise the test
    // settles.
    async function openWaiting() {
      await bootMail(
        shell,
        convRows(3).map((r) => ({ ...r, messageId: r.id * 10 })),
      );
      shell.answer('move_targets', { ok: targets });
      render(MovePicker);
      let give!: (ids: number[]) => void;
      let fail!: (e: unknown) => void;
      const messageIds = new Promise<number[]>((resolve, reject) => {
        give = resolve;
        fail = reject;
      });
      ui.openMove({ rowKeys: [10, 20], messageIds });
      await settle();
      return { give, fail };
    }

    it('shows with its field focused at once, asks for folders once they come, and moves them', async () => {
      const { give } = await openWaiting();
      const input = screen.getByRole('textbox', { name: 'Move to folder' });
      expect(document.activeElement).toBe(input);
      expect(shell.callsOf('move_targets')).toHaveLength(0);
      await type('travel');
      give([10, 20]);
      await settle();
      expect(shell.callsOf('move_targets')[0].args).toEqual({ messageIds: [10, 20] });
      expect(options()).toEqual(['Travel']);
      await fireEvent.keyDown(input, { key: 'Enter' });
      await settle();
      expect(shell.callsOf('move_messages')[0].args).toEqual({
        messageIds: [10, 20],
        destFolderId: 14,
        newFolderName: null,
      });
    });

    it('a new folder chosen before they come moves them once they do', async () => {
      const { give } = await openWaiting();
      await type('Boats');
      await fireEvent.keyDown(screen.getByRole('textbox', { name: 'Move to folder' }), { key: 'Enter' });
      expect(ui.movePicker).toBeNull();
      expect(mail.threads.map((r) => r.id)).toEqual([3]);
      expect(shell.callsOf('move_messages')).toHaveLength(0);
      give([10, 20]);
      await settle();
      expect(shell.callsOf('move_messages')[0].args).toEqual({
        messageIds: [10, 20],
        destFolderId: null,
        newFolderName: 'Boats',
      });
    });

    // V, a folder's name and Enter typed at once, before the folders are known: the same keys
    // move where they would once the folders show.
    it.each([
      { typed: 'trav', dest: 14, name: null },
      { typed: 'Travel', dest: 14, name: null },
      { typed: 're', dest: 13, name: null },
      { typed: '', dest: 12, name: null },
      { typed: 'Boats', dest: null, name: 'Boats' },
    ])('Enter on $typed moves as it would with the folders shown', async ({ typed, dest, name }) => {
      const { give } = await openWaiting();
      await type(typed);
      await fireEvent.keyDown(screen.getByRole('textbox', { name: 'Move to folder' }), { key: 'Enter' });
      expect(ui.movePicker).toBeNull();
      expect(mail.threads.map((r) => r.id)).toEqual([3]);
      give([10, 20]);
      await settle();
      expect(shell.callsOf('move_messages').map((c) => c.args)).toEqual([
        { messageIds: [10, 20], destFolderId: dest, newFolderName: name },
      ]);
    });

    it('offers no new folder while the folders are not known', async () => {
      await openWaiting();
      await type('Travel');
      expect(options()).toEqual([]);
      expect(screen.queryByText('No matching folder')).toBeNull();
    });

    it.each([
      { how: 'none', settle: (w: Awaited<ReturnType<typeof openWaiting>>) => w.give([]) },
      { how: 'a failed answer', settle: (w: Awaited<ReturnType<typeof openWaiting>>) => w.fail(new Error('gone')) },
    ])('with $how it closes and moves nothing', async ({ settle: end }) => {
      const waiting = await openWaiting();
      expect(screen.getByRole('textbox', { name: 'Move to folder' })).toBeTruthy();
      end(waiting);
      await settle();
      expect(ui.movePicker).toBeNull();
      expect(shell.callsOf('move_targets')).toHaveLength(0);
      expect(shell.callsOf('move_messages')).toHaveLength(0);
    });
  });

  it('Escape closes without moving', async () => {
    await openPicker();
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(ui.movePicker).toBeNull();
    expect(shell.callsOf('move_messages')).toHaveLength(0);
  });
});

describe('FolderEditor', () => {
  async function openEditor(count: { ok: unknown } | { err: unknown }) {
    shell.answer('folder_message_count', count);
    render(FolderEditor);
    ui.openFolderEditor({ id: 13, name: 'Receipts' });
    await settle();
  }

  const button = (name: string) => screen.getByRole('button', { name: new RegExp(`^${name}`) }) as HTMLButtonElement;
  const nameInput = () => screen.getByRole('textbox', { name: 'Rename' }) as HTMLInputElement;

  it.each([
    { count: { ok: 1 }, deletable: false, note: 'Holds 1 message — move it out first to delete this folder' },
    { count: { ok: 4 }, deletable: false, note: 'Holds 4 messages — move them out first to delete this folder' },
    { count: { ok: 0 }, deletable: true, note: null },
    { count: { err: { code: 'db', message: 'locked' } }, deletable: false, note: null },
  ])('with count $count delete is enabled: $deletable', async ({ count, deletable, note }) => {
    await openEditor(count);
    expect(shell.callsOf('folder_message_count')[0].args).toEqual({ folderId: 13 });
    expect(button('Delete').disabled).toBe(!deletable);
    if (note) expect(screen.getByText(note)).toBeTruthy();
    else expect(document.querySelector('.note')).toBeNull();
  });

  it('renaming is offered only for a new trimmed name; Enter renames', async () => {
    await openEditor({ ok: 3 });
    expect(nameInput().value).toBe('Receipts');
    await fireEvent.input(nameInput(), { target: { value: ' Receipts  ' } });
    expect(button('Rename').disabled).toBe(true);
    await fireEvent.keyDown(nameInput(), { key: 'Enter' });
    expect(shell.callsOf('rename_folder')).toHaveLength(0);
    await fireEvent.input(nameInput(), { target: { value: ' Bills ' } });
    await fireEvent.keyDown(nameInput(), { key: 'Enter' });
    await settle();
    expect(shell.callsOf('rename_folder')[0].args).toEqual({ folderId: 13, newName: 'Bills' });
    expect(ui.folderEditor).toBeNull();
  });

  // Where the server keeps every folder below "INBOX.", the editor shows and takes the name
  // without it, and the folder stays below INBOX.
  it('a folder below INBOX is renamed under the name shown and stays below INBOX', async () => {
    const projects = { ...folder(13, null, 'INBOX.Projects'), delimiter: '.' };
    await bootMail(shell, convRows(1), { folders: [folder(10, 'inbox', 'INBOX'), projects] });
    shell.answer('folder_message_count', { ok: 0 });
    render(FolderEditor);
    ui.openFolderEditor({ id: 13, name: 'Projects' });
    await settle();
    expect(nameInput().value).toBe('Projects');
    await fireEvent.input(nameInput(), { target: { value: 'Projets Zurich' } });
    await fireEvent.click(button('Rename'));
    await settle();
    expect(shell.callsOf('rename_folder')[0].args).toEqual({ folderId: 13, newName: 'INBOX/Projets Zurich' });
  });

  it.each([
    { id: 31, deletable: false, note: 'Holds subfolders — delete or move them first to delete this folder' },
    { id: 32, deletable: true, note: null },
    { id: 33, deletable: true, note: null },
  ])('folder $id with subfolders is not offered for deletion: $note', async ({ id, deletable, note }) => {
    // Receipts has Receipts/2024 below it; "Receipts 2" only begins like it; another account's
    // folder below a name of this one is not this one's.
    const folders = [
      folder(10, 'inbox', 'INBOX'),
      folder(31, null, 'Receipts'),
      folder(32, null, 'Receipts/2024'),
      folder(33, null, 'Receipts 2'),
      folder(34, null, 'Receipts 2/old', 'b'),
    ];
    await bootMail(shell, convRows(1), { folders });
    shell.answer('folder_message_count', { ok: 0 });
    render(FolderEditor);
    ui.openFolderEditor({ id, name: 'x' });
    await settle();
    expect(button('Delete').disabled).toBe(!deletable);
    if (note) expect(screen.getByText(note)).toBeTruthy();
    else expect(document.querySelector('.note')).toBeNull();
  });

  it('a failed delete keeps the editor open with the message', async () => {
    await openEditor({ ok: 0 });
    shell.answer('delete_folder', { err: { code: 'imap', message: 'folder is not empty on the server' } });
    await fireEvent.click(button('Delete'));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('folder is not empty on the server');
    expect(button('Delete').disabled).toBe(false);
    expect(ui.folderEditor).not.toBeNull();
  });
});
