// The bounds of the resizable panes, free of the page so they run under Node too.

export const PANE_DEFAULTS = { sidebar: 240, chat: 360, terminal: 220 };
const PANE_MIN = { sidebar: 160, chat: 260, terminal: 90 };
// The most of the room a pane may take, so the editor always keeps some.
const PANE_SHARE = { sidebar: 0.3, chat: 0.35, terminal: 0.7 };

// The size to show for `wanted` pixels when `room` pixels are there to share: within the
// pane's minimum and its share of the room (the share wins when the room is very small).
export function clampPane(name, wanted, room) {
  const min = PANE_MIN[name];
  const size = Number.isFinite(wanted) && wanted > 0 ? wanted : PANE_DEFAULTS[name];
  if (!(room > 0)) return Math.round(Math.max(size, min)); // not laid out yet
  const max = Math.floor(room * PANE_SHARE[name]);
  if (max <= min) return max;
  return Math.round(Math.min(Math.max(size, min), max));
}
