// Texts of the interface: `localize` for the language tables, `byLocale` for inline pairs;
// `dateFormat` and `numberFormat` for dates and numbers.
export { LOCALES, byLocale, currentLocale, intlLocale, localeTag, localize, setLocale } from './locale.svelte';
export type { Params, Table } from './locale.svelte';
export { dateFormat, numberFormat } from './formats';
