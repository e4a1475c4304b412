import { mount } from 'svelte';
import './app.css';
import { installContextMenuGuard, installDragRegions, installErrorReporting, installUnloadCancel } from './lib/entry';
import { chooseRoot } from './lib/route';
import MainRoot from './roots/MainRoot.svelte';

installErrorReporting(window);
installContextMenuGuard(document);
installDragRegions(document);
installUnloadCancel(window);

const target = document.getElementById('app')!;
const root = chooseRoot(window.location.hash);
switch (root.kind) {
  // The compose and chat windows load their own code, which the main window never needs.
  case 'compose':
    void import('./roots/ComposeRoot.svelte').then(({ default: ComposeRoot }) =>
      mount(ComposeRoot, { target, props: { draftId: root.draftId } }),
    );
    break;
  case 'chat':
    void import('./roots/ChatRoot.svelte').then(({ default: ChatRoot }) =>
      mount(ChatRoot, { target, props: { sessionId: root.sessionId } }),
    );
    break;
  case 'main':
    mount(MainRoot, { target });
    break;
}
