// The workbench frame: which side-bar panel shows, the side bar, status bar, zen mode and
// interface zoom.
import { $, $$ } from './dom.js';
import { prefs, setPref } from './prefs.js';
import { emit } from './state.js';

let currentPanel = 'explorer';
let zen = false;

export const visiblePanel = () => (prefs.sidebar_hidden || zen ? '' : currentPanel);

export function showPanel(name, { toggle = false } = {}) {
  if (toggle && currentPanel === name && !prefs.sidebar_hidden) {
    setPref('sidebar_hidden', true);
    return;
  }
  currentPanel = name;
  for (const panel of $$('#sidebar .panel')) panel.hidden = panel.dataset.panel !== name;
  for (const button of $$('#activitybar .activity[data-view]')) button.classList.toggle('active', button.dataset.view === name);
  if (prefs.sidebar_hidden) setPref('sidebar_hidden', false);
  emit('panel', name);
}

export function toggleSideBar() {
  setPref('sidebar_hidden', !prefs.sidebar_hidden);
  if (!prefs.sidebar_hidden) emit('panel', currentPanel);
}

export const toggleStatusBar = () => setPref('status_bar_hidden', !prefs.status_bar_hidden);
export const toggleCentered = () => setPref('centered_layout', !prefs.centered_layout);

export const inZen = () => zen;
// Zen mode hides everything but the editor; it is not saved.
export function setZen(on) {
  zen = on;
  $('#app').classList.toggle('zen', on);
}

const ZOOM_STEP = 10;
export function zoomInterface(direction) {
  const current = prefs.ui_zoom_percent || 100;
  const next = direction === 0 ? 100 : Math.min(150, Math.max(80, current + direction * ZOOM_STEP));
  setPref('ui_zoom_percent', next);
}

export function initLayout() {
  for (const button of $$('#activitybar .activity[data-view]')) {
    button.addEventListener('click', () => showPanel(button.dataset.view, { toggle: true }));
  }
  showPanel('explorer');
}
