// The models view: the capability catalogue, checked again on request.
import { api } from './api.js';
import { $ } from './dom.js';
import { escapeHtml, modelsHtml } from './format.js';

export async function loadModels() {
  try {
    const view = modelsHtml(await api('/api/models'));
    $('catalogMeta').textContent = view.meta;
    $('modelList').innerHTML = view.cards;
  } catch (error) {
    $('modelList').innerHTML = `<p class="error-text">${escapeHtml(error.message)}</p>`;
  }
}

export async function refreshModels() {
  const button = $('refreshModels');
  button.disabled = true;
  try {
    await api('/api/catalog/refresh', { method: 'POST', body: '{}' });
    await loadModels();
  } catch (error) {
    $('catalogMeta').textContent = error.message;
  } finally {
    button.disabled = false;
  }
}
