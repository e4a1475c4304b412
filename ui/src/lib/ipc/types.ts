// Records that cross the native boundary and that the layer above the wrappers relies on.
// Fields are camelCase as the native side serialises them.

export interface Address {
  name: string | null;
  addr: string;
}

/** Where to open a conversation: payload of `mail:open-thread`, answer of `take_pending_open`. */
export interface OpenLocation {
  folderId: number;
  threadId: number | null;
  messageId: number;
}

export type DraftMode = 'new' | 'reply' | 'reply_all' | 'forward';

export interface Draft {
  id: number;
  accountId: string;
  replyToMessageId: number | null;
  mode: DraftMode;
  to: string;
  cc: string;
  bcc: string;
  subject: string;
  body: string;
  originMessageId: number | null;
}

export interface AiTurn {
  role: 'user' | 'assistant';
  content: string;
}

/**
 * A message an answer cites as [index]. `uidValidity` and `uid`, with the row id and folder, are
 * the message as it was cited; `gone` says the row is no longer that message, and then the
 * citation carries nothing of it. The native side checks a citation at every use.
 */
export interface Citation {
  index: number;
  messageId: number;
  threadId: number | null;
  folderId: number;
  subject: string;
  from: string;
  uidValidity: number | null;
  uid: number | null;
  gone: boolean;
}

/**
 * The answer of `ai_key_status`: the `ai_provider` setting as stored ("anthropic" when unset),
 * whether an Anthropic and an OpenRouter key are stored, and whether a custom endpoint is set.
 */
export interface AiKeyStatus {
  provider: string;
  anthropic: boolean;
  openrouter: boolean;
  custom: boolean;
}

/** One entry of the OpenRouter and Ollama model lists. */
export interface ModelOption {
  id: string;
  name: string;
}

/** One message on an AI stream channel. */
export type AiStreamEvent =
  | { type: 'delta'; text: string }
  | { type: 'reasoning' }
  | { type: 'progress'; current: number; total: number }
  | { type: 'toolCall'; id: string; kind: string; arg: string }
  | { type: 'toolDone'; id: string; count: number | null }
  | { type: 'done'; citations: Citation[] }
  | { type: 'error'; code: string; message: string };

/** One message on the update download channel. */
export type DownloadEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown };

/** The answer of `get_settings`: setting key to value, only keys that have a value. */
export type Settings = Record<string, string>;
