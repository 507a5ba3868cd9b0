// Holds some of a page's timers and calls back, so that a flow decides when they run:
// a slow machine cannot run them early, nor a fast one late.

/**
 * Holds the page's timers of `ms` (a debounced save) until `window.__runHeldTimers()`
 * runs the ones still set, so a slow machine cannot fire them early;
 * `window.__heldTimers()` counts them.
 */
export function holdTimers(page, ms) {
  return page.evaluate((delay) => {
    const held = new Map();
    let next = 1e9;
    const { setTimeout: set, clearTimeout: clear } = window;
    window.setTimeout = (fn, wait, ...rest) => {
      if (wait !== delay) return set(fn, wait, ...rest);
      held.set(++next, () => fn(...rest));
      return next;
    };
    window.clearTimeout = (id) => (held.delete(id) ? undefined : clear(id));
    window.__heldTimers = () => held.size;
    window.__runHeldTimers = () => {
      const due = [...held.values()];
      held.clear();
      due.forEach((fn) => fn());
      return due.length;
    };
  }, ms);
}

/**
 * Holds the page's calls of the commands `names` (one name or a list) on their way to the
 * back end until `window.__sendHeldCalls(name)` sends those of `name` (all when no name is
 * given); `window.__stopHolding(name)` sends them and lets later ones through.
 * `window.__heldCalls(name)` counts those held, `window.__answeredCalls()` those
 * answered since, and `window.__sentNoteCalls` lists the note commands in the order they
 * went out.
 */
export function holdCalls(page, names) {
  return page.evaluate((held) => {
    const waiting = [];
    const send = window.fetch;
    let answered = 0;
    window.__sentNoteCalls = [];
    window.fetch = (url, init) => {
      const cmd = url === "/__ipc/call" ? JSON.parse(init.body).cmd : "";
      const go = () => {
        if (cmd.startsWith("note_")) window.__sentNoteCalls.push(cmd);
        return send(url, init);
      };
      if (!held.includes(cmd)) return go();
      return new Promise((resolve) => waiting.push({ cmd, go: () => resolve(go().finally(() => answered++)) }));
    };
    const of = (name) => waiting.filter((w) => name === undefined || w.cmd === name);
    window.__heldCalls = (name) => of(name).length;
    window.__answeredCalls = () => answered;
    window.__sendHeldCalls = (name) => {
      for (const w of of(name)) {
        waiting.splice(waiting.indexOf(w), 1);
        w.go();
      }
    };
    window.__stopHolding = (name) => {
      held.splice(held.indexOf(name), 1);
      window.__sendHeldCalls(name);
    };
  }, [names].flat());
}
