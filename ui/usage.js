// The usage pill in the top bar.
import { api, enc } from './api.js';
import { $, setTone } from './dom.js';
import { usagePill } from './format.js';

export function renderUsagePill(snapshot) {
  const pill = usagePill(snapshot);
  $('usagePill').textContent = pill.text;
  setTone($('usagePill'), pill.tone);
}

export async function loadUsage() {
  const provider = $('provider').value || 'codex';
  try {
    renderUsagePill(await api(`/api/usage?provider=${enc(provider)}`));
  } catch (error) {
    $('usagePill').textContent = 'Usage unavailable';
    setTone($('usagePill'), '');
  }
}
