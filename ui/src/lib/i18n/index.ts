// Texts of the interface: `localize` for the language tables, `byLocale` for inline pairs.
export { LOCALES, byLocale, currentLocale, localize, setLocale } from './locale.svelte';
export type { Params, Table } from './locale.svelte';
