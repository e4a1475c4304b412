import { describe, expect, it } from 'vitest';
import { chooseRoot, type RootView } from './route';

const kCases: Array<[string, RootView]> = [
  ['', { kind: 'main' }],
  ['#', { kind: 'main' }],
  ['#/', { kind: 'main' }],
  ['#/compose/12', { kind: 'compose', draftId: 12 }],
  ['#/compose/12a', { kind: 'main' }],
  ['#/compose/', { kind: 'main' }],
  ['#/compose/-3', { kind: 'main' }],
  ['#/compose/1.5', { kind: 'main' }],
  ['#/compose/12/extra', { kind: 'main' }],
  ['#/compose/\u0661\u0662', { kind: 'main' }],
  ['#/chat/7', { kind: 'chat', sessionId: 7 }],
  ['#/chat/7x', { kind: 'main' }],
  ['#/chat/', { kind: 'main' }],
  ['#/Chat/7', { kind: 'main' }],
  ['#/settings', { kind: 'main' }],
];

describe('chooseRoot', () => {
  it.each(kCases)('%j', (hash, expected) => {
    expect(chooseRoot(hash)).toEqual(expected);
  });
});
