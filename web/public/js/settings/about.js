// About: what the product is, the release notes (opened through the desktop host when
// there is one) and the licence, collapsed unless asked for.
import { h } from '../dom.js';
import { openExternalURL } from '../host.js';
import { registerSettingsPanel } from './registry.js';

const ABOUT = `**kilnworth** is a local-first AI coding environment: an editor, terminals, source control and a
coding agent that talk to the language models on your own machines, or to remote providers you add.

Everything this page shows comes from the coordinator it was loaded from; nothing is fetched from
anywhere else.`;

const RELEASE_NOTES_URL = 'https://kilnworth.dev/releases';

const LICENSE = `kilnworth is provided "as is", without warranty of any kind, express or implied,
including but not limited to the warranties of merchantability, fitness for a particular purpose
and noninfringement. In no event shall the authors be liable for any claim, damages or other
liability arising from, out of or in connection with the software or its use.

The page bundles these components, each under its own licence:
  Monaco Editor — MIT License, Copyright (c) Microsoft Corporation
  xterm.js and its fit add-on — MIT License, Copyright (c) The xterm.js authors
  marked — MIT License, Copyright (c) Christopher Jeffrey and the marked contributors`;

registerSettingsPanel('About', async (el, { license = false } = {}) => {
  // The Markdown renderer loads on first use, not with the page.
  const { setMarkdown } = await import('../markdown.js');
  const text = h('div');
  setMarkdown(text, ABOUT);
  const licence = h('details', { class: 'license', open: license }, h('summary', {}, 'License'), h('pre', { class: 'license-text' }, LICENSE));
  el.replaceChildren(
    text,
    h('p', {}, h('button', { class: 'btn', type: 'button', onclick: () => openExternalURL(RELEASE_NOTES_URL) }, 'Release notes')),
    licence,
  );
  if (license) licence.scrollIntoView({ block: 'nearest' });
});
