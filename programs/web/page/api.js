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

/**
 * Opens the live stream and hands each event's JSON to handlers[type]; onState(true|false)
 * says whether it is live. The browser reopens a lost stream and the server goes on after the
 * last event it had; the first opening replays what the server kept.
 */
export function openStream(handlers, onState) {
  const source = new EventSource('/api/events?since=0');
  source.onopen = () => onState(true);
  source.onerror = () => onState(false);
  for (const [type, handle] of Object.entries(handlers)) {
    source.addEventListener(type, (message) => handle(JSON.parse(message.data)));
  }
  return source;
}
