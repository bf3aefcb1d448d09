// What Quick Open was asked: a file name, optionally followed by a line (and column), as
// in "main.go:12" or "main.go:12:5"; or only ":12" for a line of the file in the editor.
// Free of the page so it runs under Node too.
export function parseQuickOpen(input) {
  const m = /^(.*?)(?::(\d+)(?::(\d+))?)?:?\s*$/.exec(String(input ?? '').trim());
  const text = m[1].trim();
  return { text, line: m[2] ? Number(m[2]) : 0, column: m[3] ? Number(m[3]) : 0 };
}
