// The complete document a message is shown in: its own content security policy, colours that
// follow the window unless the mail brings its own, and per-paragraph direction.

/** The address of the inline-image scheme as the web view sees it. */
export const kCidOrigin = 'vund-cid://localhost';

const kOwnColours = [
  /(?:^|[;\s"'])(?:background-color|background|color)\s*:/i,
  /\bbgcolor\s*=/i,
  /<font\b[^>]*\scolor\s*=/i,
];

/** Whether the mail sets colours of its own (declarations, `bgcolor`, `<font color>`). */
export function hasOwnColours(html: string): boolean {
  return kOwnColours.some((re) => re.test(html));
}

export interface FramePalette {
  scheme: 'light' | 'dark';
  background: string;
  text: string;
  link: string;
  quoteBorder: string;
  quoteText: string;
}

/** Dark only when the window is dark and the mail has no colours; own colours sit on white. */
export function framePalette(dark: boolean, ownColours: boolean, surface: string): FramePalette {
  if (dark && !ownColours) {
    return {
      scheme: 'dark',
      background: surface,
      text: '#ececef',
      link: '#8ab4f8',
      quoteBorder: '#3a3a42',
      quoteText: '#a3a3ab',
    };
  }
  return {
    scheme: 'light',
    background: ownColours ? '#ffffff' : surface,
    text: '#17171b',
    link: '#1a56c4',
    quoteBorder: '#dddddd',
    quoteText: '#555555',
  };
}

const kCsp = `default-src 'none'; img-src ${kCidOrigin} data: http: https:; style-src 'unsafe-inline'`;

// Paragraphs that neither state a direction nor sit inside an element that does take it from
// their own first strong letter. The body is among them for the text written straight into it:
// plain-text mail arrives as lines parted by <br>, each of which is a paragraph of its own.
const kBidiBlocks = 'body, pre.vund-plain, p, div, li, dd, dt, td, th, caption, blockquote, h1, h2, h3, h4, h5, h6';
const kStated = '[dir], [style*="direction" i]';

function css(p: FramePalette): string {
  const bidi = kBidiBlocks
    .split(', ')
    .map((sel) => `${sel}:not(${kStated}):not(:is(${kStated}) *)`)
    .join(',\n');
  return `:root { color-scheme: ${p.scheme}; }
html, body { margin: 0; padding: 0; background: ${p.background}; }
body { display: flow-root; font-family: "Hanken Grotesk", "Segoe UI", sans-serif; font-size: 14px; line-height: 1.6; color: ${p.text}; overflow-wrap: anywhere; word-break: break-word; }
img { max-width: 100%; height: auto; }
img[src=""], img:not([src]) { display: none; }
a { color: ${p.link}; }
table { max-width: 100%; }
blockquote { margin: 8px 0 8px 2px; padding-left: 12px; border-left: 2px solid ${p.quoteBorder}; color: ${p.quoteText}; }
pre.vund-plain { white-space: pre-wrap; font: inherit; margin: 0; }
${bidi} { unicode-bidi: plaintext; text-align: start; }`;
}

/** The frame's whole document around the message HTML, which stays unchanged. */
export function frameDocument(html: string, palette: FramePalette): string {
  return `<!doctype html><html><head><meta charset="utf-8"><meta http-equiv="Content-Security-Policy" content="${kCsp}"><style>${css(palette)}</style></head><body>${html}</body></html>`;
}
