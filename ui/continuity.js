// The continuity panel for a paused job: capacity, the hand-off, continuing (by hand or automatically).
import { api, enc } from './api.js';
import { $, setText } from './dom.js';
import { autoContinueNote, continuityView, escapeHtml } from './format.js';
import { follow, setRunState } from './live.js';
import { state } from './state.js';
import { renderUsagePill } from './usage.js';

// What the followed job's end and the clock mean for this panel (given to `connectPanel` in live.js).
export const runHooks = {
  // A pause opens the panel, and capacity is checked until the job can continue.
  paused(event) {
    state.autoContinue = null;
    openPanel({ pause: event.pause, usage: event.usage });
    startCapacityPoll();
  },
  completed() {
    stopCapacityPoll();
    hidePanel();
  },
  // Every second while the panel is open: the time to the reset counts down.
  tick() {
    if (!$('capacityAlert').hidden) drawPanel();
  },
};

function hidePanel() {
  $('capacityAlert').hidden = true;
  state.panelMessage = null;
  if (document.title !== 'Vantle') document.title = 'Vantle';
}

// Opens the panel for a pause, a usage snapshot, an optional message and an optional reserve.
export function openPanel({ pause, usage, reserve, message }) {
  if (pause) state.pause = pause;
  if (usage) state.capacityUsage = usage;
  else if (pause && pause.usage) state.capacityUsage = pause.usage;
  if (reserve) state.reserve = reserve;
  else if (pause && pause.reserve) state.reserve = pause.reserve;
  state.serverReady = false;
  state.panelMessage = message || null;
  if (state.capacityUsage) renderUsagePill(state.capacityUsage);
  drawPanel();
}

function drawPanel() {
  const usage = state.capacityUsage;
  const pause = state.pause;
  if (!usage && !pause) return;
  if (!state.reserve && pause && pause.reserve) state.reserve = pause.reserve;
  $('capacityAlert').hidden = false;
  const view = continuityView(pause, usage, state.reserve, Date.now(), state.serverReady);
  const title = view.ready && state.serverReady && view.kind !== 'execution' ? 'Vantle — capacity restored' : view.documentTitle;
  if (document.title !== title) document.title = title;
  setText($('capacityTitle'), view.heading);
  setText($('capacityMessage'), state.panelMessage || view.message);
  if (state.panelDetails !== view.details) {
    state.panelDetails = view.details;
    $('capacityDetails').innerHTML = view.details;
  }

  const box = $('handoffLocation');
  const handoff = pause && pause.handoff;
  if (handoff && handoff.path) {
    const folder = handoff.projectPath || state.lastWorkspace || state.cwd || 'current project';
    box.innerHTML =
      `<strong>ChatGPT handoff ready</strong><code>${escapeHtml(handoff.path)}</code>` +
      `<span>Project files: ${escapeHtml(folder)}</span>`;
    box.hidden = false;
    if (!state.copying) $('copyHandoff').disabled = false;
  } else {
    box.hidden = true;
    box.innerHTML = '';
    if (!state.copying) $('copyHandoff').disabled = !state.jobId;
  }

  if (!state.continuing) {
    $('continueJob').disabled = !view.ready;
    $('continueJob').textContent = view.continueText;
  }
  drawAutoContinue(view.kind !== 'execution' && Boolean(state.jobId) && Boolean(pause));
}

// ----- automatic continue (the server keeps the schedule; the page only shows and sets it)

function drawAutoContinue(shown) {
  $('autoContinueRow').hidden = !shown;
  if (!shown) return;
  const on = Boolean(state.autoContinue && state.autoContinue.enabled);
  const toggle = $('autoContinue');
  toggle.checked = on;
  toggle.disabled = state.autoContinueBusy;
  setText($('autoContinueNote'), autoContinueNote(state.autoContinue));
}

export async function setAutoContinue() {
  const jobId = state.jobId;
  if (!jobId) return;
  const enabled = $('autoContinue').checked;
  state.autoContinueBusy = true;
  drawPanel();
  try {
    const answer = await api(`/api/run/${enc(jobId)}/auto-continue`, { method: 'POST', body: { enabled } });
    if (state.jobId === jobId) state.autoContinue = answer.autoContinue || null;
  } catch (error) {
    if (state.jobId === jobId) state.panelMessage = error.message;
  } finally {
    state.autoContinueBusy = false;
    drawPanel();
  }
}

// The server continued the job by itself (automatic continue): follow it again.
function continuedByServer() {
  stopCapacityPoll();
  hidePanel();
  state.pause = null;
  state.reserve = null;
  state.serverReady = false;
  state.autoContinue = null;
  setRunState('running', 'Running');
  state.lastActivity = Date.now();
  follow(state.jobId);
}

export async function checkCapacity() {
  const jobId = state.jobId;
  if (!jobId) return;
  try {
    const answer = await api(`/api/run/${enc(jobId)}/capacity`);
    if (state.jobId !== jobId) return;
    if (answer.paused === false && !state.continuing && !$('capacityAlert').hidden && state.runKind === 'paused') {
      continuedByServer();
      return;
    }
    state.autoContinue = answer.autoContinue || null;
    state.capacityUsage = answer.usage || null;
    state.reserve = answer.reserve || null;
    state.serverReady = answer.ready === true;
    state.panelMessage = null;
    if (answer.usage) renderUsagePill(answer.usage);
    drawPanel();
    if (answer.ready === true) {
      setRunState('paused', 'Ready to continue');
      if (!state.continuing) {
        $('continueJob').disabled = false;
        $('continueJob').textContent = 'Continue job →';
      }
      document.title = 'Vantle — capacity restored';
    }
  } catch (error) {
    if (state.jobId !== jobId) return;
    state.panelMessage = error.message;
    $('capacityMessage').textContent = error.message;
  }
}

function stopCapacityPoll() {
  if (state.capacityPoll) clearInterval(state.capacityPoll);
  state.capacityPoll = null;
}

function startCapacityPoll() {
  stopCapacityPoll();
  checkCapacity();
  state.capacityPoll = setInterval(checkCapacity, 30000);
}

async function copyText(text) {
  if (navigator.clipboard && navigator.clipboard.writeText) {
    await navigator.clipboard.writeText(text);
    return;
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  const ok = document.execCommand('copy');
  area.remove();
  if (!ok) throw new Error('The browser refused to copy to the clipboard');
}

export async function copyHandoff() {
  const jobId = state.jobId;
  if (!jobId) return;
  const button = $('copyHandoff');
  const label = (text) => {
    state.copyLabel = text;
    button.textContent = text;
  };
  const before = state.copyLabel;
  state.copying = true;
  button.disabled = true;
  label('Preparing…');
  try {
    const answer = await api(`/api/run/${enc(jobId)}/handoff`, { method: 'POST', body: '{}' });
    const handoff = answer.handoff || {};
    state.pause = Object.assign({}, state.pause || {}, { handoff });
    drawPanel();
    await copyText(String(handoff.prompt || ''));
    label('Copied for ChatGPT ✓');
    setTimeout(() => {
      if (state.copyLabel === 'Copied for ChatGPT ✓') label('Copy ChatGPT handoff');
    }, 1800);
  } catch (error) {
    label(before === 'Preparing…' ? 'Copy ChatGPT handoff' : before);
    state.panelMessage = error.message;
    $('capacityMessage').textContent = error.message;
  } finally {
    state.copying = false;
    button.disabled = false;
  }
}

export async function continueJob() {
  const jobId = state.jobId;
  if (!jobId) return;
  const button = $('continueJob');
  state.continuing = true;
  button.disabled = true;
  button.textContent = 'Checking…';
  try {
    await api(`/api/run/${enc(jobId)}/continue`, { method: 'POST', body: '{}' });
    state.continuing = false;
    state.autoContinue = null;
    stopCapacityPoll();
    hidePanel();
    state.pause = null;
    state.reserve = null;
    state.serverReady = false;
    document.title = 'Vantle';
    setRunState('running', 'Running');
    state.lastActivity = Date.now();
    follow(jobId);
  } catch (error) {
    state.continuing = false;
    // The server's reason for refusing is shown in the panel, with the usage it read when it sent one.
    if (error.body && error.body.usage) {
      state.capacityUsage = error.body.usage;
      state.serverReady = false;
      renderUsagePill(error.body.usage);
    }
    state.panelMessage = error.message;
    drawPanel();
  }
}
