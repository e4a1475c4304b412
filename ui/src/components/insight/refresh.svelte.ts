// A counter the insight views reload on: bumped by the events that change insights or replies
// and every 30 s while the view is mounted.

import { listen } from '../../lib/ipc/bridge';
import { kRefreshEvents, kRefreshEveryMs } from './types';

export class RefreshTick {
  count = $state(0);

  /** Call during component set-up; listeners and the interval end with the component. */
  constructor() {
    $effect(() => {
      const bump = () => this.count++;
      const offs = kRefreshEvents.map((e) => listen(e, bump));
      const every = setInterval(bump, kRefreshEveryMs);
      return () => {
        offs.forEach((off) => off());
        clearInterval(every);
      };
    });
  }
}
