// The server's JSON API and its live stream, as the page uses them. The token comes from the
// address the page was opened with (?token=...); it is kept for this tab and taken out of the
// address bar, and sent with every request that changes something.

const TOKEN_KEY = 'tarnix-web-token';

function takeToken() {
  const url = new URL(window.location.href);
  const given = url.searchParams.get('token');
  if (given) {
    sessionStorage.setItem(TOKEN_KEY, given);
    url.searchParams.delete('token');
    window.history.replaceState(null, '', url.pathname + url.search + url.hash);
  }
  return sessionStorage.getItem(TOKEN_KEY) || '';
}

const token = takeToken();

/** An answer of the API that was not 2xx: its status and the server's JSON (error, abort_code, meaning). */
export class ApiError extends Error {
  constructor(status, body) {
    super(body && body.error ? body.error : `HTTP ${status}`);
    this.status = status;
    this.body = body || {};
  }
}

export function hasToken() {
  return token !== '';
}

async function request(method, path, body) {
  const headers = { Accept: 'application/json' };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (method !== 'GET' && token) headers.Authorization = `Bearer ${token}`;
  const answer = await fetch(path, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
    cache: 'no-store',
  });
  let json = null;
  try {
    json = await answer.json();
  } catch {
    json = null;
  }
  if (!answer.ok) throw new ApiError(answer.status, json);
  return json;
}

export const get = (path) => request('GET', path);
export const put = (path, body) => request('PUT', path, body);
export const post = (path, body) => request('POST', path, body === undefined ? {} : body);

/** The wait before the stream's first reopening, the longest wait, and their growth. */
export const STREAM_RETRY = { firstMs: 1000, longestMs: 30000, factor: 2 };

/**
 * The wait before reopening after `failures` failed openings in a row (1 for the first): it
 * doubles from a second up to 30 s, with up to a fifth more at random so that pages do not
 * come back all at once.
 */
export function retryDelay(failures, random = Math.random) {
  const base = Math.min(STREAM_RETRY.longestMs,
    STREAM_RETRY.firstMs * STREAM_RETRY.factor ** Math.max(0, failures - 1));
  return Math.round(base * (1 + 0.2 * random()));
}

/**
 * Opens the live stream and hands each event's JSON to handlers[type]; onState(true|false)
 * says whether it is live. A stream that is refused (the server's streams are all taken: 503)
 * or lost is reopened by the page, after a wait that grows while it keeps failing
 * (retryDelay), and goes on after the last event it had; the first opening replays what the
 * server kept.
 */
export function openStream(handlers, onState) {
  let lastId = '0';
  let failures = 0;
  let source = null;
  const open = () => {
    source = new EventSource(`/api/events?since=${encodeURIComponent(lastId)}`);
    source.onopen = () => {
      failures = 0;
      onState(true);
    };
    source.onerror = () => {
      // The browser gives up for good on a refusal and retries a lost stream at the server's
      // pace: the page closes it either way and reopens it itself.
      source.close();
      onState(false);
      failures += 1;
      setTimeout(open, retryDelay(failures));
    };
    for (const [type, handle] of Object.entries(handlers)) {
      source.addEventListener(type, (message) => {
        if (message.lastEventId) lastId = message.lastEventId;
        handle(JSON.parse(message.data));
      });
    }
  };
  open();
}
