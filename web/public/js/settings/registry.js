// The settings window's panels by category. A panel is `render(el)`: it fills `el` (a
// fresh element each time the category opens, so a slow load that finishes after the user
// has moved on writes into nothing visible) and may return, or resolve to, a function that
// runs when the category is left or the window closes.
export const panels = new Map();

export const registerSettingsPanel = (category, render) => panels.set(category, render);
