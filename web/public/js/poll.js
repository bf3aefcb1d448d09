// Polling that never overlaps: the next run is scheduled a fixed interval after the
// previous one has settled, however slow the server is. A failing run is logged and the
// chain goes on. Returns the function that stops further runs.
export function startGuardedPoll(name, fn, intervalMs) {
  let stopped = false;
  let timer = null;
  const run = async () => {
    timer = null;
    if (stopped) return;
    try {
      await fn();
    } catch (err) {
      console.warn(`poll ${name} failed:`, err?.message ?? err);
    }
    if (!stopped) timer = setTimeout(run, intervalMs);
  };
  run();
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}
