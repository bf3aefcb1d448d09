// The @-picker under the chat input: opens while the caret is in a mention, lists what
// the mention can become, and inserts the choice. Up and Down move, Enter or Tab inserts,
// Escape closes.
import { h } from '../dom.js';
import { state } from '../state.js';
import { mentionAt, mentionChoices } from './mentions.js';

export function attachMentionPicker(input, anchor) {
  const box = h('div', { class: 'mention-picker', role: 'listbox', hidden: true });
  anchor.appendChild(box);
  let choices = [];
  let selected = 0;
  let mention = null;

  const close = () => {
    box.hidden = true;
    choices = [];
    mention = null;
  };
  const render = () => {
    box.replaceChildren(
      ...choices.map((c, i) =>
        h('div', { class: `mention-item ${i === selected ? 'selected' : ''}`, role: 'option', onmousedown: (e) => (e.preventDefault(), insert(i)) }, c.label),
      ),
    );
    box.hidden = choices.length === 0;
  };
  const update = () => {
    mention = mentionAt(input.value, input.selectionStart);
    choices = mention ? mentionChoices(state.files, mention.query) : [];
    selected = 0;
    render();
  };
  const insert = (i) => {
    const c = choices[i];
    if (!c || !mention) return;
    const end = input.selectionStart;
    const text = `${c.insert} `;
    input.value = input.value.slice(0, mention.start) + text + input.value.slice(end);
    const caret = mention.start + text.length;
    input.setSelectionRange(caret, caret);
    close();
    input.dispatchEvent(new Event('input'));
  };

  input.addEventListener('input', update);
  input.addEventListener('click', update);
  input.addEventListener('focus', update);
  // Closed a moment after the input loses focus (a click on a choice lands first), unless
  // the focus came back meanwhile.
  input.addEventListener('blur', () => setTimeout(() => document.activeElement !== input && close(), 150));
  // Returns true when the key was the picker's.
  return function handleKey(e) {
    if (box.hidden || !choices.length) return false;
    if (e.key === 'ArrowDown') selected = (selected + 1) % choices.length;
    else if (e.key === 'ArrowUp') selected = (selected - 1 + choices.length) % choices.length;
    else if (e.key === 'Enter' || e.key === 'Tab') insert(selected);
    else if (e.key === 'Escape') close();
    else return false;
    e.preventDefault();
    e.stopPropagation();
    if (!box.hidden) render();
    return true;
  };
}
