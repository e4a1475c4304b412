// Which root view a page shows, chosen once from the location hash at load.

export type RootView = { kind: 'main' } | { kind: 'compose'; draftId: number } | { kind: 'chat'; sessionId: number };

const kCompose = /^#\/compose\/([0-9]+)$/;
const kChat = /^#\/chat\/([0-9]+)$/;

/** "#/compose/<digits>" and "#/chat/<digits>" pick those windows; anything else the main one. */
export function chooseRoot(hash: string): RootView {
  let m = kCompose.exec(hash);
  if (m) return { kind: 'compose', draftId: Number(m[1]) };
  m = kChat.exec(hash);
  if (m) return { kind: 'chat', sessionId: Number(m[1]) };
  return { kind: 'main' };
}
