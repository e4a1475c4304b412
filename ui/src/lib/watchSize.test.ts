import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { watchSize } from './watchSize';

// A size observer whose notices the test delivers, as the engine does before it paints a frame.
class FakeObserver {
  static all: FakeObserver[] = [];
  targets: Element[] = [];
  constructor(readonly notify: () => void) {
    FakeObserver.all.push(this);
  }
  observe(target: Element) {
    this.targets.push(target);
  }
  disconnect() {
    this.targets = [];
  }
}

let frames: Map<number, FrameRequestCallback>;
let nextFrame = 0;
const runFrame = () => {
  const due = [...frames.values()];
  frames.clear();
  for (const f of due) f(0);
};

beforeEach(() => {
  FakeObserver.all = [];
  frames = new Map();
  vi.stubGlobal('ResizeObserver', FakeObserver);
  vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => (frames.set(++nextFrame, f), nextFrame));
  vi.stubGlobal('cancelAnimationFrame', (id: number) => frames.delete(id));
});
afterEach(() => vi.unstubAllGlobals());

describe('watchSize', () => {
  it('answers the changes of a frame once, at the next frame, never inside the observer callback', () => {
    const a = document.createElement('div');
    const b = document.createElement('div');
    const changed = vi.fn();
    watchSize([a, b], changed);
    const [observer] = FakeObserver.all;
    expect(observer.targets).toEqual([a, b]);
    observer.notify();
    observer.notify();
    expect(changed).not.toHaveBeenCalled();
    runFrame();
    expect(changed).toHaveBeenCalledTimes(1);
    observer.notify();
    runFrame();
    expect(changed).toHaveBeenCalledTimes(2);
  });

  it('stops watching and drops a pending call', () => {
    const changed = vi.fn();
    const stop = watchSize([document.createElement('div')], changed);
    const [observer] = FakeObserver.all;
    observer.notify();
    stop();
    runFrame();
    expect(changed).not.toHaveBeenCalled();
    expect(observer.targets).toEqual([]);
  });
});
