import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';

const css = readFileSync(resolve(process.cwd(), 'src/app.css'), 'utf8');

// jsdom parses the sheet but does not cascade custom properties, so this does: the root's
// matching rules by specificity (all root selectors here are :root plus attribute tests),
// then source order, with `max-width` media rules applied for the given window width.
function rootProperties(width: number): Map<string, string> {
  const style = document.createElement('style');
  style.textContent = css;
  document.head.appendChild(style);
  const found: { spec: number; order: number; name: string; value: string }[] = [];
  let order = 0;
  const visit = (rules: CSSRuleList) => {
    for (const rule of Array.from(rules)) {
      if (rule instanceof CSSMediaRule) {
        const max = /max-width:\s*(\d+)px/.exec(rule.conditionText)?.[1];
        if (max && width <= Number(max)) visit(rule.cssRules);
        continue;
      }
      if (!(rule instanceof CSSStyleRule)) continue;
      const spec = Math.max(
        -1,
        ...rule.selectorText
          .split(',')
          .filter((s) => s.trim().startsWith(':root') && document.documentElement.matches(s))
          .map((s) => (s.match(/\[|:root/g) ?? []).length),
      );
      if (spec < 0) continue;
      order++;
      for (const m of rule.style.cssText.matchAll(/(--[a-z0-9-]+):\s*([^;]+);/g)) {
        found.push({ spec, order, name: m[1], value: m[2].trim() });
      }
    }
  };
  visit(style.sheet!.cssRules);
  style.remove();
  found.sort((a, b) => a.spec - b.spec || a.order - b.order);
  return new Map(found.map((f) => [f.name, f.value]));
}

describe('theme properties', () => {
  afterEach(() => {
    delete document.documentElement.dataset.theme;
    document.documentElement.removeAttribute('dir');
  });

  it.each([
    // The product layer decides the light and dark surfaces; the temperature keeps the rest.
    ['warm-light', '--bg', '#f3f6fb'],
    ['warm-light', '--acct-1', '#4a7ba6'],
    ['warm-light', '--surface-raised', '#fbf8ef'],
    ['warm-light', '--hl-1', '#ffe14d'],
    ['cold-light', '--surface-raised', '#ffffff'],
    ['cold-light', '--on-accent', '#ffffff'],
    ['cold-light', '--accent', '#235dbb'],
    ['cold-dark', '--on-accent', '#14243d'],
    ['cold-dark', '--surface-raised', '#1c2c44'],
    ['cold-dark', '--acct-1', '#6aa6dd'],
    ['cold-dark', '--tavrin-rail', '#0f2033'],
    ['warm-dark', '--bg', '#101b2a'],
    ['warm-dark', '--hl-2', '#1f7268'],
    ['warm-dark', '--tavrin-rail-ink', '#e4edf7'],
  ])('%s gives %s %s', (theme, name, value) => {
    document.documentElement.dataset.theme = theme;
    expect(rootProperties(1400).get(name)).toBe(value);
  });

  it('the warm dark shadow is the cold dark one', () => {
    document.documentElement.dataset.theme = 'cold-dark';
    const cold = rootProperties(1400).get('--shadow-pop');
    document.documentElement.dataset.theme = 'warm-dark';
    expect(rootProperties(1400).get('--shadow-pop')).toBe(cold);
  });

  it('right to left switches the interface font', () => {
    document.documentElement.dataset.theme = 'warm-light';
    expect(rootProperties(1400).get('--font-ui')).toMatch(/^'Hanken Grotesk Variable'/);
    document.documentElement.dir = 'rtl';
    expect(rootProperties(1400).get('--font-ui')).toMatch(/^'IBM Plex Sans Arabic'/);
  });

  it.each([
    [1400, '219px'],
    [1021, '219px'],
    [1020, '184px'],
  ])('a %ipx window has a %s sidebar', (width, sidebar) => {
    document.documentElement.dataset.theme = 'cold-dark';
    const props = rootProperties(width);
    expect(props.get('--sidebar-w')).toBe(sidebar);
    expect(props.get('--titlebar-h')).toBe('48px');
  });
});
