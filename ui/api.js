// Requests to the dashboard.

export const enc = encodeURIComponent;

// One helper for every request: JSON both ways; a status outside 2xx fails with the answer's error.
export async function api(path, options = {}) {
  const init = { method: options.method || 'GET', headers: { 'content-type': 'application/json' } };
  if (options.body !== undefined) init.body = typeof options.body === 'string' ? options.body : JSON.stringify(options.body);
  const response = await fetch(path, init);
  let body = {};
  try {
    const text = await response.text();
    body = text ? JSON.parse(text) : {};
  } catch (e) {
    body = {};
  }
  if (body === null || typeof body !== 'object') body = {};
  if (response.status < 200 || response.status > 299) {
    const error = new Error(typeof body.error === 'string' && body.error ? body.error : `HTTP ${response.status}`);
    error.body = body;
    error.status = response.status;
    throw error;
  }
  return body;
}
