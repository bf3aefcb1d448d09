// Server-sent events from a fetch response body. Blocks end at a blank line; the `data:`
// lines of a block are joined with line feeds; `event:` names the block; comment lines
// (starting with a colon) and unknown fields are ignored. Pieces of the body may split a
// line, or a multi-byte character, anywhere.

export function createSSEParser(onEvent) {
  let buffer = '';
  let event = '';
  let data = [];
  const dispatch = () => {
    if (data.length || event) onEvent({ event: event || 'message', data: data.join('\n') });
    event = '';
    data = [];
  };
  const line = (text) => {
    if (text === '') return dispatch();
    if (text.startsWith(':')) return undefined;
    const colon = text.indexOf(':');
    const field = colon < 0 ? text : text.slice(0, colon);
    let value = colon < 0 ? '' : text.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'data') data.push(value);
    else if (field === 'event') event = value;
    return undefined;
  };
  return {
    push(chunk) {
      buffer += chunk;
      let nl;
      while ((nl = buffer.search(/\r\n|\r|\n/)) >= 0) {
        // A lone CR at the very end may be the first half of CRLF: wait for more.
        if (buffer[nl] === '\r' && nl === buffer.length - 1) break;
        const len = buffer.startsWith('\r\n', nl) ? 2 : 1;
        line(buffer.slice(0, nl));
        buffer = buffer.slice(nl + len);
      }
    },
    // The body ended: a last block without its blank line still counts.
    end() {
      if (buffer) line(buffer.replace(/\r$/, ''));
      buffer = '';
      dispatch();
    },
  };
}

// Reads `response.body` to its end, calling `onEvent` per block. Rejects when the
// connection breaks (or the fetch is aborted) part way through, or when `onEvent` throws.
export async function readSSE(response, onEvent) {
  const parser = createSSEParser(onEvent);
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      parser.push(decoder.decode(value, { stream: true }));
    }
    parser.push(decoder.decode());
    parser.end();
  } catch (err) {
    // A handler that gave up on the stream (it reported an error) closes the connection.
    reader.cancel().catch(() => {});
    throw err;
  }
}
