// The history view: the forecast accuracy summary and the jobs of the selected (or last) folder.
import { api, enc } from './api.js';
import { $ } from './dom.js';
import { accuracyHtml, escapeHtml, historyHtml } from './format.js';
import { state } from './state.js';

export async function loadHistory() {
  const list = $('historyList');
  const folder = state.cwd || state.lastWorkspace;
  if (!folder) {
    list.innerHTML = '<p class="empty">Choose a project or run a job to see its Vantle history.</p>';
    return;
  }
  try {
    const answer = await api(`/api/history?cwd=${enc(folder)}&limit=20`);
    list.innerHTML = accuracyHtml(answer.accuracy, answer.summaries) + historyHtml(answer.summaries);
  } catch (error) {
    list.innerHTML = `<p class="error-text">${escapeHtml(error.message)}</p>`;
  }
}
