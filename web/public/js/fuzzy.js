// Subsequence scoring for Quick Open and the palette: every query character must occur in
// order (case-insensitive); a matched character scores 1, or 3 when it directly follows the
// previous match; the score then loses 0.01 per character of the candidate. Null when the
// query does not match.
export function fuzzyScore(query, candidate) {
  const q = query.toLowerCase();
  const c = candidate.toLowerCase();
  let score = 0;
  let pos = 0;
  let previous = -2;
  for (const ch of q) {
    const found = c.indexOf(ch, pos);
    if (found < 0) return null;
    score += found === previous + 1 ? 3 : 1;
    previous = found;
    pos = found + 1;
  }
  return score - 0.01 * candidate.length;
}

export const RESULT_LIMIT = 50;

// The best `limit` items for `query` (`text` gives an item's candidate string); the first
// `limit` in their own order when the query is empty. Ties keep the original order.
export function rank(items, query, text, limit = RESULT_LIMIT) {
  if (!query) return items.slice(0, limit);
  const scored = [];
  items.forEach((item, index) => {
    const score = fuzzyScore(query, text(item));
    if (score !== null) scored.push({ item, score, index });
  });
  scored.sort((a, b) => b.score - a.score || a.index - b.index);
  return scored.slice(0, limit).map((s) => s.item);
}
