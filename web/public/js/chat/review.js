// The agent's proposed edits awaiting a decision. A decided entry is emptied in place, so
// the numbers on the diff cards keep pointing at the right edit.

export function createReview() {
  let edits = [];
  return {
    // Adds an edit and returns its card number.
    add(edit) {
      edits.push(edit);
      return edits.length - 1;
    },
    get: (index) => edits[index] ?? null,
    // Removes and returns the edit; null when it was already decided (or never existed).
    take(index) {
      const edit = edits[index] ?? null;
      if (edit) edits[index] = null;
      return edit;
    },
    // Card numbers still pending, in the order they were proposed.
    pending: () => edits.flatMap((e, i) => (e ? [i] : [])),
    get pendingCount() {
      return edits.filter(Boolean).length;
    },
    // Drops every pending edit; numbers are never reused, so an old card cannot reach a
    // newer edit.
    clear() {
      edits = edits.map(() => null);
    },
  };
}
