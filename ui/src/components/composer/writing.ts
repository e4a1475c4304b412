// Text rules of the composer: the quoted tail kept out of the AI's text, the AI's subject line,
// and names for pasted files.

/**
 * Splits a body into the user's own part and the tail that follows it: the signature delimiter
 * ("\n\n-- \n") or a blank line followed by "On " when an " wrote:" line follows, whichever
 * comes first. Without either the tail is empty.
 */
export function splitQuotedTail(body: string): { own: string; tail: string } {
  let at = body.indexOf('\n\n-- \n');
  let from = 0;
  for (;;) {
    const on = body.indexOf('\n\nOn ', from);
    if (on < 0 || (at >= 0 && on >= at)) break;
    if (/ wrote:\r?\n/.test(body.slice(on))) {
      at = on;
      break;
    }
    from = on + 1;
  }
  return at < 0 ? { own: body, tail: '' } : { own: body.slice(0, at), tail: body.slice(at) };
}

const kSubjectLine = /^[ \t]*subject:[ \t]*(\S.*)$/i;

/**
 * An AI text for a new message may start with "Subject: ...": gives that subject (trimmed) and
 * the text after the line without leading blank lines; otherwise no subject and the text.
 */
export function takeSubjectLine(text: string): { subject: string | null; text: string } {
  const nl = text.indexOf('\n');
  const first = nl < 0 ? text : text.slice(0, nl);
  const m = kSubjectLine.exec(first.replace(/\r$/, ''));
  if (!m) return { subject: null, text };
  const rest = nl < 0 ? '' : text.slice(nl + 1);
  return { subject: m[1].trim(), text: rest.replace(/^(?:[ \t]*\r?\n)+/, '') };
}

/** The body: the text, a line break and the tail (just the text without a tail). */
export function withTail(text: string, tail: string): string {
  return tail === '' ? text : `${text}\n${tail}`;
}

/** "pasted-<n>.<subtype>" for a pasted file without a name ("bin" when the type has none). */
export function pastedName(type: string, n: number): string {
  const slash = type.indexOf('/');
  const subtype =
    slash < 0
      ? ''
      : type
          .slice(slash + 1)
          .split('+')[0]
          .split(';')[0]
          .trim();
  return `pasted-${n}.${subtype || 'bin'}`;
}

/**
 * Splits a recipient field into the head and the address being typed, at the last place where
 * the program's reader of recipient fields ends an address: a "," or ";" outside quoted strings,
 * comments and angle brackets, or the ":" that opens a group ("Team: "). The head keeps that
 * separator; without one the whole text is being typed.
 */
export function splitTypedAddress(text: string): { head: string; typed: string } {
  let cut = 0;
  let quoted = false;
  let comment = 0;
  let angle = 0;
  let inGroup = false;
  let addressSeen = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted || comment > 0) {
      if (c === '\\') i++;
      else if (quoted && c === '"') quoted = false;
      else if (!quoted && c === '(') comment++;
      else if (!quoted && c === ')') comment--;
      continue;
    }
    if (c === '"') quoted = true;
    else if (c === '(') comment = 1;
    else if (c === '<') {
      angle++;
      addressSeen = true;
    } else if (c === '>') angle = Math.max(0, angle - 1);
    else if (c === '@') addressSeen = true;
    else if ((c === ',' || c === ';') && angle === 0) {
      if (c === ';') inGroup = false;
      cut = i + 1;
      addressSeen = false;
    } else if (c === ':' && angle === 0 && !inGroup && !addressSeen && text.slice(cut, i).trim() !== '') {
      inGroup = true;
      cut = i + 1;
    }
  }
  return { head: text.slice(0, cut), typed: text.slice(cut) };
}
