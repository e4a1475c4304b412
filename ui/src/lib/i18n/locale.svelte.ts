// The interface language: its table, its plural rules and the document's language and direction.
// Arabic and English are part of the main script; the other tables load on first use.

import ar from './tables/ar';
import en from './tables/en';

export type Table = Record<string, string>;
export type Params = Record<string, unknown>;

/** The languages in the order the language choices list them. */
export const LOCALES: ReadonlyArray<{ code: string; label: string }> = [
  { code: 'ar', label: 'العربية' },
  { code: 'en', label: 'English' },
  { code: 'ru', label: 'Русский' },
  { code: 'sr', label: 'Srpski' },
  { code: 'fr', label: 'Français' },
  { code: 'de', label: 'Deutsch' },
  { code: 'es', label: 'Español' },
  { code: 'it', label: 'Italiano' },
  { code: 'pl', label: 'Polski' },
  { code: 'zh', label: '中文' },
  { code: 'ja', label: '日本語' },
  { code: 'ko', label: '한국어' },
];

const kLoaders: Record<string, () => Promise<{ default: Table }>> = {
  ru: () => import('./tables/ru'),
  sr: () => import('./tables/sr'),
  fr: () => import('./tables/fr'),
  de: () => import('./tables/de'),
  es: () => import('./tables/es'),
  it: () => import('./tables/it'),
  pl: () => import('./tables/pl'),
  zh: () => import('./tables/zh'),
  ja: () => import('./tables/ja'),
  ko: () => import('./tables/ko'),
};

const loaded = new Map<string, Table>([
  ['ar', ar],
  ['en', en],
]);

// The language tag of an interface language: Arabic is written and counted as in Iraq.
function languageTag(code: string): string {
  return code === 'ar' ? 'ar-IQ' : code;
}

// `table` is read by every text on screen, so replacing it re-renders them all.
const current = $state<{ code: string; table: Table }>({ code: 'ar', table: ar });
let rules = new Intl.PluralRules(languageTag('ar'));
let requested = 0;

async function loadTable(code: string): Promise<Table> {
  const have = loaded.get(code);
  if (have) return have;
  const table = (await kLoaders[code]()).default;
  loaded.set(code, table);
  return table;
}

/**
 * Makes `code` the interface language (an unknown code gives Arabic) and sets the document's
 * language and direction. When calls overlap, the last one wins.
 */
export async function setLocale(code: string, doc: Document = document): Promise<void> {
  // Own properties only: names every object inherits ("constructor", "toString") are no codes.
  const known = code === 'ar' || code === 'en' || Object.hasOwn(kLoaders, code);
  const next = known ? code : 'ar';
  const ticket = ++requested;
  const table = await loadTable(next);
  if (ticket !== requested) return;
  rules = new Intl.PluralRules(languageTag(next));
  current.code = next;
  current.table = table;
  doc.documentElement.lang = languageTag(next);
  doc.documentElement.dir = next === 'ar' ? 'rtl' : 'ltr';
}

export function currentLocale(): string {
  return current.code;
}

/** The Intl locale of the interface language (Arabic-Iraqi for Arabic). */
export function localeTag(): string {
  return languageTag(current.code);
}

/** The Intl locale of the screens that show only Arabic or English: Arabic-Iraqi in the Arabic
 * interface, else English. */
export function intlLocale(): string {
  return current.code === 'ar' ? 'ar-IQ' : 'en';
}

function entry(table: Table, key: string, category: string | null): string | undefined {
  if (category === null) return table[key];
  return table[`${key}_${category}`] ?? table[`${key}_other`] ?? table[key];
}

const kPlaceholder = /\{([A-Za-z0-9_]+)\}/g;

/**
 * The text of `key` in the current language: with a numeric `n` in the parameters the plural
 * form of its category, falling back to English and then to the key itself; `{name}`
 * placeholders take the parameter of that name, unknown ones stay visible.
 */
export function localize(key: string, params?: Params): string {
  const n = params?.n;
  const category = typeof n === 'number' ? rules.select(n) : null;
  const text = entry(current.table, key, category) ?? entry(en, key, category) ?? key;
  if (!params) return text;
  return text.replace(kPlaceholder, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

/** The Arabic text in the Arabic interface, the English one in every other language. */
export function byLocale(arabic: string, english: string): string {
  return current.code === 'ar' ? arabic : english;
}
