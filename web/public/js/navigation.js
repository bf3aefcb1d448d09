// Navigation history: up to 100 stops of (path, line). A stop within 5 lines of the top
// stop in the same file is not recorded; a new jump drops the forward part.
const LIMIT = 100;
const NEAR = 5;

export function createHistory() {
  let stops = [];
  let index = -1;
  return {
    record(path, line) {
      if (!path) return;
      const top = stops[index];
      if (top && top.path === path && Math.abs(top.line - line) <= NEAR) return;
      stops = stops.slice(0, index + 1);
      stops.push({ path, line });
      if (stops.length > LIMIT) stops.shift();
      index = stops.length - 1;
    },
    back() {
      if (index <= 0) return null;
      index -= 1;
      return stops[index];
    },
    forward() {
      if (index >= stops.length - 1) return null;
      index += 1;
      return stops[index];
    },
    // Paths renamed or moved keep their stops.
    rename(from, to) {
      for (const s of stops) {
        if (s.path === from) s.path = to;
        else if (s.path.startsWith(`${from}/`)) s.path = to + s.path.slice(from.length);
      }
    },
    clear() {
      stops = [];
      index = -1;
    },
    get size() {
      return stops.length;
    },
  };
}
