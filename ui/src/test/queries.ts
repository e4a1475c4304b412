// Cheap stand-ins for role queries: jsdom computes roles and names for the whole document on
// every role query, which makes a polling wait on a large form take seconds on a loaded machine.

type Name = string | RegExp;

function label(el: Element): string {
  return (el.getAttribute('aria-label') ?? el.textContent ?? '').replace(/\s+/g, ' ').trim();
}

function matches(el: Element, name: Name): boolean {
  const l = label(el);
  return typeof name === 'string' ? l === name : name.test(l);
}

/** Elements matching `selector` whose label (aria-label, else text) is `name`. */
export function allNamed<T extends Element = HTMLElement>(
  selector: string,
  name: Name,
  root: ParentNode = document,
): T[] {
  return [...root.querySelectorAll<T>(selector)].filter((el) => matches(el, name));
}

/** The one element matching `selector` and `name`, or null; more than one is an error. */
export function queryNamed<T extends Element = HTMLElement>(
  selector: string,
  name: Name,
  root: ParentNode = document,
): T | null {
  const found = allNamed<T>(selector, name, root);
  if (found.length > 1) throw new Error(`${found.length} ${selector} elements named ${String(name)}`);
  return found[0] ?? null;
}

/** The one element matching `selector` and `name`; none is an error. */
export function getNamed<T extends Element = HTMLElement>(
  selector: string,
  name: Name,
  root: ParentNode = document,
): T {
  const el = queryNamed<T>(selector, name, root);
  if (!el) throw new Error(`no ${selector} named ${String(name)}`);
  return el;
}

/** The button named `name`. */
export const button = (name: Name, root?: ParentNode) => getNamed<HTMLButtonElement>('button', name, root);
/** The button named `name`, or null. */
export const queryButton = (name: Name, root?: ParentNode) => queryNamed<HTMLButtonElement>('button', name, root);

/** The text of the one element with the given role attribute (alert, status). */
export function roleText(role: string, root: ParentNode = document): string {
  const all = root.querySelectorAll(`[role="${role}"]`);
  if (all.length !== 1) throw new Error(`${all.length} elements with role ${role}`);
  return all[0].textContent ?? '';
}

/**
 * The direction each text of `texts` shows in: "auto" when the nearest element stating a direction
 * around it lets the text choose its own (dir="auto" or a bdi), else that element's direction.
 */
export function directionsOf(texts: string[], root: ParentNode = document.body): Record<string, string> {
  const out: Record<string, string> = {};
  const nodes = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = nodes.nextNode(); n; n = nodes.nextNode()) {
    const text = n.textContent?.trim() ?? '';
    if (!texts.includes(text) || text in out) continue;
    const stated = n.parentElement?.closest('[dir], bdi');
    out[text] = !stated ? 'none' : stated.tagName === 'BDI' ? 'auto' : (stated.getAttribute('dir') ?? 'none');
  }
  return out;
}
