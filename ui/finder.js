// The project finder dialog: folder shortcuts, browsing and searching local folders. Using a folder
// is the objective view's (main.js wires the two).
import { api, enc } from './api.js';
import { $ } from './dom.js';
import { escapeHtml } from './format.js';
import { state } from './state.js';

// The page's icons are drawn, not taken from a font that may lack the character.
const FOLDER_ICON = '<svg class="icon" width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false"><path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/></svg>';

function finderFailed(error) {
  $('finderResults').innerHTML =
    '<div class="finder-error"><strong>Local project browser unavailable.</strong>' +
    `<span>${escapeHtml(error.message)}</span><small>Check that the Vantle terminal process is still running.</small></div>`;
}

function folderRow(entry, searched) {
  const small = searched ? entry.path : entry.projectScore > 0 ? 'Looks like a project' : 'Folder';
  const open = searched
    ? `<div class="folder-open"><span class="folder-icon" aria-hidden="true">${FOLDER_ICON}</span><span><strong>${escapeHtml(entry.name)}</strong><small>${escapeHtml(small)}</small></span></div>`
    : `<button type="button" class="folder-open" data-browse="${escapeHtml(entry.path)}"><span class="folder-icon" aria-hidden="true">${FOLDER_ICON}</span><span><strong>${escapeHtml(entry.name)}</strong><small>${escapeHtml(small)}</small></span></button>`;
  return (
    `<div class="folder-row">${open}<button type="button" class="button small${searched ? ' primary' : ''}" ` +
    `data-use="${escapeHtml(entry.path)}" aria-label="Use ${escapeHtml(entry.name)}">Use</button></div>`
  );
}

// Finder answers can arrive out of order (a search typed while the first folder is still being
// listed): only the answer to the latest request is shown.
function finderRequest() {
  state.finderSeq += 1;
  const seq = state.finderSeq;
  return () => seq === state.finderSeq;
}

export async function browse(folder) {
  const latest = finderRequest();
  try {
    const listing = await api(`/api/folders/list?path=${enc(folder)}`);
    if (!latest()) return;
    state.browsePath = listing.path;
    state.browseParent = listing.parent || null;
    $('browsePath').textContent = listing.path;
    $('browsePath').title = listing.path;
    $('browseUp').disabled = !listing.parent;
    $('useBrowseFolder').disabled = false;
    const folders = Array.isArray(listing.folders) ? listing.folders : [];
    $('finderResults').innerHTML = folders.length
      ? folders.map((f) => folderRow(f, false)).join('')
      : '<p class="empty">No subfolders here. You can use this folder.</p>';
  } catch (error) {
    if (latest()) finderFailed(error);
  }
}

export async function searchProjects() {
  const latest = finderRequest();
  const query = $('projectSearch').value;
  $('finderResults').innerHTML = '<p class="empty">Searching local folders…</p>';
  $('browsePath').textContent = query.trim() ? `Search: ${query.trim()}` : 'Project folders';
  try {
    const answer = await api(`/api/folders/search?q=${enc(query)}`);
    if (!latest()) return;
    const results = Array.isArray(answer.results) ? answer.results : [];
    $('finderResults').innerHTML = results.length
      ? results.map((f) => folderRow(f, true)).join('')
      : '<p class="empty">No matching project folders found.</p>';
  } catch (error) {
    if (latest()) finderFailed(error);
  }
}

export async function openFinder() {
  state.finderOpener = document.activeElement;
  $('projectFinder').hidden = false;
  // The page behind the dialog takes no focus, clicks or reading while it is open.
  document.querySelector('.shell').inert = true;
  $('projectSearch').focus();
  const seq = state.finderSeq;
  try {
    const answer = await api('/api/folders/roots');
    const roots = Array.isArray(answer.roots) ? answer.roots : [];
    $('finderRoots').innerHTML = roots
      .map((r) => `<button type="button" class="chip root-chip" data-browse="${escapeHtml(r.path)}" title="${escapeHtml(r.path)}">${escapeHtml(r.name)}</button>`)
      .join('');
    if (!state.browsePath && roots.length && seq === state.finderSeq) await browse(roots[0].path);
  } catch (error) {
    finderFailed(error);
  }
}

export function closeFinder() {
  if ($('projectFinder').hidden) return;
  $('projectFinder').hidden = true;
  document.querySelector('.shell').inert = false;
  const opener = state.finderOpener;
  state.finderOpener = null;
  if (opener && typeof opener.focus === 'function' && document.contains(opener)) opener.focus();
}

export function finderKeys(event) {
  if ($('projectFinder').hidden) return;
  if (event.key === 'Escape') {
    event.preventDefault();
    closeFinder();
    return;
  }
  if (event.key !== 'Tab') return;
  const focusable = [...$('projectFinder').querySelectorAll('button, input, [tabindex]:not([tabindex="-1"])')].filter(
    (e) => !e.disabled && e.offsetParent !== null,
  );
  if (!focusable.length) return;
  const first = focusable[0];
  const last = focusable[focusable.length - 1];
  const inside = $('projectFinder').contains(document.activeElement);
  if (event.shiftKey && (document.activeElement === first || !inside)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (document.activeElement === last || !inside)) {
    event.preventDefault();
    first.focus();
  }
}
