import { afterEach, describe, expect, it } from 'vitest';
import { byLocale, currentLocale, LOCALES, localize, setLocale } from '.';
import en from './tables/en';

describe('localize', () => {
  afterEach(() => setLocale('ar'));

  it.each([
    // Arabic has its own dual; a count without a form of its own takes "_other".
    ['ar', 'list.unread', 1, 'غير مقروءة واحدة'],
    ['ar', 'list.unread', 2, 'رسالتان غير مقروءتين'],
    ['ar', 'list.unread', 11, '11 غير مقروءة'],
    ['ar', 'list.unread', 0, '0 غير مقروءة'],
    // A key the Arabic table lacks falls back to English, same category, then "_other".
    ['ar', 'ai.step.found', 3, '3 emails'],
    ['ar', 'ai.step.found', 1, '1 email'],
    ['en', 'select.count', 1, '1 selected'],
    ['en', 'list.unread', 2, '2 unread'],
    // Russian and Polish tell few from many; Serbian has few; Japanese has one form for all.
    ['ru', 'ai.step.found', 1, '1 письмо'],
    ['ru', 'ai.step.found', 3, '3 письма'],
    ['ru', 'ai.step.found', 5, '5 писем'],
    ['ru', 'ai.step.found', 21, '21 письмо'],
    ['pl', 'notify.new', 22, '22 nowe wiadomości'],
    ['pl', 'notify.new', 25, '25 nowych wiadomości'],
    ['sr', 'invite.guests_n', 3, '3 gosta'],
    ['ja', 'list.unread', 1, '未読 1 件'],
    ['ja', 'list.unread', 2, '未読 2 件'],
  ])('%s %s with n = %i', async (code, key, n, text) => {
    await setLocale(code);
    expect(localize(key, { n })).toBe(text);
  });

  it('replaces known placeholders and leaves unknown ones visible', async () => {
    await setLocale('en');
    expect(localize('onb.step', { n: 2, total: 3 })).toBe('Step 2 / 3');
    expect(localize('onb.step', { n: 2 })).toBe('Step 2 / {total}');
    expect(localize('palette.goto', { folder: 'Inbox' })).toBe('Go to Inbox');
    expect(localize('palette.goto')).toBe('Go to {folder}');
  });

  it('a key no table has is its own text', async () => {
    expect(localize('nope.missing')).toBe('nope.missing');
    expect(localize('nope.missing', { n: 4 })).toBe('nope.missing');
  });

  it('Arabic shows English for keys it lacks and its own text otherwise', () => {
    expect(localize('security.banner')).toBe('This message has signs of phishing');
    expect(localize('nav.inbox')).toBe('الوارد');
  });

  it('a non-numeric n is not a count', async () => {
    await setLocale('en');
    expect(localize('list.unread', { n: '3' })).toBe('list.unread');
  });
});

describe('setLocale', () => {
  afterEach(() => setLocale('ar'));

  it.each([
    ['en', 'en', 'en', 'ltr'],
    ['ko', 'ko', 'ko', 'ltr'],
    ['ar', 'ar', 'ar-IQ', 'rtl'],
    ['xx', 'ar', 'ar-IQ', 'rtl'],
    ['', 'ar', 'ar-IQ', 'rtl'],
    // Names every object inherits are no language codes.
    ['constructor', 'ar', 'ar-IQ', 'rtl'],
    ['__proto__', 'ar', 'ar-IQ', 'rtl'],
    ['toString', 'ar', 'ar-IQ', 'rtl'],
    ['hasOwnProperty', 'ar', 'ar-IQ', 'rtl'],
  ])('%j shows %s with lang %s and direction %s', async (code, shown, lang, dir) => {
    await setLocale('en');
    await setLocale(code);
    expect(currentLocale()).toBe(shown);
    expect(document.documentElement.lang).toBe(lang);
    expect(document.documentElement.dir).toBe(dir);
  });

  it('the last of two overlapping calls wins', async () => {
    const first = setLocale(LOCALES[LOCALES.length - 1].code);
    const second = setLocale('en');
    await Promise.all([first, second]);
    expect(currentLocale()).toBe('en');
  });

  it('byLocale picks Arabic only in Arabic', async () => {
    expect(byLocale('مرحبا', 'Hello')).toBe('مرحبا');
    await setLocale('fr');
    expect(byLocale('مرحبا', 'Hello')).toBe('Hello');
  });

  it('a further language loads its table and names the product by its internal name', async () => {
    await setLocale('de');
    expect(document.documentElement.lang).toBe('de');
    expect(localize('nav.inbox')).toBe('Posteingang');
    expect(localize('app.name')).toBe('Vund');
  });
});

describe('tables', () => {
  const kPlaceholder = /\{[A-Za-z0-9_]+\}/g;
  const placeholders = (text: string) => (text.match(kPlaceholder) ?? []).sort();

  it.each(LOCALES.map((l) => l.code))('%s keeps the placeholders of English', async (code) => {
    await setLocale(code);
    for (const key of Object.keys(en)) {
      const text = localize(key);
      // Singular forms may spell the one out ("رسالة محدّدة") instead of writing {n}.
      const expected = placeholders(en[key]).filter((p) => !(p === '{n}' && key.endsWith('_one')));
      for (const p of expected) expect(text, `${code} ${key}`).toContain(p);
      for (const p of placeholders(text)) expect(placeholders(en[key]), `${code} ${key}`).toContain(p);
    }
  });

  // The program runs on Linux: start-up, password storage and the platform are named as it uses them.
  it.each(LOCALES.map((l) => l.code))('%s names no other platform', async (code) => {
    await setLocale(code);
    const named = Object.keys(en)
      .map((key) => [key, localize(key)])
      .filter(([, text]) => /Windows|ويندوز/.test(text));
    expect(named).toEqual([]);
  });
});
