import { mount } from 'svelte';
import './app.css';
import { installContextMenuGuard, installDragRegions, installErrorReporting, installUnloadCancel } from './lib/entry';
import { chooseRoot } from './lib/route';
import MainRoot from './roots/MainRoot.svelte';
import ComposeRoot from './roots/ComposeRoot.svelte';
import ChatRoot from './roots/ChatRoot.svelte';

installErrorReporting(window);
installContextMenuGuard(document);
installDragRegions(document);
installUnloadCancel(window);

const target = document.getElementById('app')!;
const root = chooseRoot(window.location.hash);
switch (root.kind) {
  case 'compose':
    mount(ComposeRoot, { target, props: { draftId: root.draftId } });
    break;
  case 'chat':
    mount(ChatRoot, { target, props: { sessionId: root.sessionId } });
    break;
  case 'main':
    mount(MainRoot, { target });
    break;
}
