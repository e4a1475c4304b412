// A stand-in for the native bridge script: it records every call as the native side would
// receive it (after the page's serialisation) and answers with what a test sets.
import type { NativeMessage } from '../lib/ipc/bridge';

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

type Answer = { ok: unknown } | { err: unknown } | 'pending';
type Given = { ok: unknown } | { err: unknown };
/** An answer fixed in advance, or worked out from each call's arguments. */
type AnswerRule = Answer | ((args: Record<string, unknown>) => Answer);

export class FakeShell {
  calls: Call[] = [];
  #answers = new Map<string, AnswerRule>();
  #held = new Map<string, ((a: Given) => void)[]>();

  install(): this {
    window.__tavrin = {
      invoke: (cmd: string, args: unknown) => {
        // The real bridge posts a structured clone; a JSON round trip is the same for JSON data.
        const call = { cmd, args: JSON.parse(JSON.stringify(args)) };
        this.calls.push(call);
        const held = this.#held.get(cmd);
        if (held) {
          return new Promise((resolve, reject) => {
            held.push((a) => ('err' in a ? reject(a.err) : resolve(a.ok)));
          });
        }
        const rule = this.#answers.get(cmd) ?? { ok: null };
        const a = typeof rule === 'function' ? rule(call.args) : rule;
        if (a === 'pending') return new Promise(() => {});
        return 'err' in a ? Promise.reject(a.err) : Promise.resolve(a.ok);
      },
    };
    return this;
  }

  uninstall(): void {
    delete window.__tavrin;
  }

  /** Sets how `cmd` is answered from now on, ending a hold of it. */
  answer(cmd: string, a: AnswerRule): void {
    this.#held.delete(cmd);
    this.#answers.set(cmd, a);
  }

  /**
   * Holds every later call of `cmd` until the test answers it, in any order: the returned list
   * gets one answering function per call, in call order.
   */
  hold(cmd: string): ((a: Given) => void)[] {
    const held: ((a: Given) => void)[] = [];
    this.#held.set(cmd, held);
    return held;
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  /** What the native side does to deliver an event or a channel message. */
  push(message: NativeMessage): void {
    window.__tavrinReceive!(message);
  }

  /** The channel id that the last call of `cmd` carried under `key`. */
  channelOf(cmd: string, key = 'channel'): number {
    const calls = this.callsOf(cmd);
    const ref = calls[calls.length - 1]?.args[key] as { __channel: number } | undefined;
    if (!ref || typeof ref.__channel !== 'number') throw new Error(`${cmd} carried no channel`);
    return ref.__channel;
  }
}

/** Lets pending promise callbacks run. */
export function settle(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

/** Resolves after the next animation frame, once the page has handed on the text of AI streams. */
export function nextFrame(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}
