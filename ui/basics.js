// The formats the rest of the page builds on: escaping, numbers, times and usage windows. Pure: no
// page, and no clock beyond a `now` that callers may pass.

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Every server or user text goes through this before it is placed into markup.
export function escapeHtml(value) {
  return String(value === undefined || value === null ? '' : value).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

export function isNumber(value) {
  return typeof value === 'number' && Number.isFinite(value);
}

export function plural(n, word) {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

// Credits: one decimal below 100, none from 100 up; null counts as 0.
export function formatCredits(value) {
  if (value === null) value = 0;
  if (!isNumber(value)) return '—';
  return value < 100 ? value.toFixed(1) : value.toFixed(0);
}

// A purchased credit balance: three decimals below 10, two below 100, one from 100 up.
export function formatBalance(value) {
  if (value === undefined || value === null) return 'available';
  let n = NaN;
  if (typeof value === 'number') n = value;
  else if (typeof value === 'string' && value.trim() !== '') n = Number(value);
  if (!Number.isFinite(n)) return String(value);
  if (n < 10) return n.toFixed(3);
  if (n < 100) return n.toFixed(2);
  return n.toFixed(1);
}

export function timeOf(value) {
  if (value === undefined || value === null || value === '') return NaN;
  if (typeof value === 'number') return value;
  if (typeof value !== 'string') return NaN;
  return Date.parse(value);
}

export function formatLocalTime(value) {
  const t = timeOf(value);
  return Number.isFinite(t) ? new Date(t).toLocaleString() : null;
}

// A reset time relative to now: minutes are rounded up first, so 59.5 minutes read "in ~1h 0m".
export function formatReset(value, now = Date.now()) {
  const t = timeOf(value);
  if (!Number.isFinite(t)) return 'reset time unavailable';
  const ahead = t - now;
  if (ahead <= 0) return 'reset due now';
  const m = Math.ceil(ahead / 60000);
  if (m < 60) return `in ~${m} min`;
  if (m < 1440) return `in ~${Math.floor(m / 60)}h ${m % 60}m`;
  return new Date(t).toLocaleString();
}

export function formatAge(ms) {
  if (!isNumber(ms) || ms < 1000) return 'now';
  const s = Math.floor(ms / 1000);
  if (s < 60) return `${s}s ago`;
  return `${Math.floor(s / 60)}m ${s % 60}s ago`;
}

// Minutes and seconds; minutes are not carried into hours (75 minutes read 75:00).
export function formatElapsed(ms) {
  const total = isNumber(ms) && ms > 0 ? Math.floor(ms / 1000) : 0;
  const pad = (n) => String(n).padStart(2, '0');
  return `${pad(Math.floor(total / 60))}:${pad(total % 60)}`;
}

function near(value, target, tolerance) {
  return isNumber(value) && Math.abs(value - target) <= tolerance;
}

function remainingOf(window) {
  return window && isNumber(window.remainingPercent) ? window.remainingPercent : null;
}

export function hasPlan(snapshot) {
  return snapshot && typeof snapshot.planType === 'string' && snapshot.planType !== '' && snapshot.planType !== 'unknown';
}

// The usage pill's text and tone ("", "warn" or "danger") for a UsageSnapshot.
export function usagePill(snapshot) {
  if (!snapshot || typeof snapshot !== 'object') return { text: 'Usage unavailable', tone: '' };
  const windows = Array.isArray(snapshot.windows) ? snapshot.windows : [];
  if (snapshot.error && windows.length === 0) return { text: 'Usage unavailable', tone: '' };
  const prefix = hasPlan(snapshot) ? `${snapshot.planType.toUpperCase()} · ` : '';
  const percent = (w) => (remainingOf(w) === null ? '?' : `${Math.round(w.remainingPercent)}%`);
  const fiveHour = windows.find((w) => w && near(w.durationMinutes, 300, 5));
  const week = windows.find((w) => w && near(w.durationMinutes, 10080, 15));
  let text;
  if (fiveHour || week) {
    const parts = [];
    if (fiveHour) parts.push(`5h ${percent(fiveHour)}`);
    if (week) parts.push(`Week ${percent(week)}`);
    text = prefix + parts.join(' · ');
  } else {
    const left = remainingOf(snapshot.limitingWindow);
    text = prefix + (left === null ? 'Capacity available' : `${Math.round(left)}% remaining`);
  }
  const left = remainingOf(snapshot.limitingWindow);
  const tone = left === null ? '' : left <= 5 ? 'danger' : left < 20 ? 'warn' : '';
  return { text, tone };
}

// One usage window as a labelled bar.
function windowBarHtml(window, now) {
  const left = remainingOf(window);
  const reset = window.resetsAt ? ` · ${formatReset(window.resetsAt, now)}` : '';
  const fill = left === null ? 0 : Math.min(100, Math.max(0, left));
  return (
    `<div class="window"><div class="window-head"><strong>${escapeHtml(window.label || 'Usage window')}</strong>` +
    `<span>${left === null ? 'Unknown' : `${Math.round(left)}% remaining`}${escapeHtml(reset)}</span></div>` +
    `<div class="track" role="presentation"><div class="fill" style="width:${fill}%"></div></div></div>`
  );
}

export function windowBarsHtml(snapshot, now = Date.now()) {
  if (!snapshot || typeof snapshot !== 'object') return '<p class="small muted">Usage unavailable.</p>';
  const windows = Array.isArray(snapshot.windows) ? snapshot.windows.filter((w) => w && typeof w === 'object') : [];
  if (windows.length === 0) {
    return `<p class="small muted">${escapeHtml(snapshot.error || 'Provider did not expose usage windows.')}</p>`;
  }
  return windows.map((w) => windowBarHtml(w, now)).join('');
}
