// The live run: the state badge, the Stop button, the terminal and its chips, the clock, and the
// event stream of the followed job.
import { api, enc } from './api.js';
import { $, setText } from './dom.js';
import { continuityView, escapeHtml, formatAge, formatElapsed, interpretLine, timeOf } from './format.js';
import { loadHistory } from './history.js';
import { notify } from './notify.js';
import { state } from './state.js';
import { loadUsage, renderUsagePill } from './usage.js';

// The continuity panel sits above the live run (it continues the job through `follow`): it is told
// here when the followed job pauses or completes, and redraws with the clock. main.js connects it.
const panel = { paused() {}, completed() {}, tick() {} };
export function connectPanel(hooks) {
  Object.assign(panel, hooks);
}

export function showWorkspace(context) {
  if (!context || !context.cwd) return;
  const line = $('runWorkspace');
  line.innerHTML =
    `<span>${context.managed ? 'Vantle-managed workspace' : 'Project'}</span> <strong>${escapeHtml(context.cwd)}</strong> ` +
    `<small>${escapeHtml(context.label || context.workspaceKind || '')}</small>`;
  line.hidden = false;
}

const RUN_KINDS = ['idle', 'running', 'waiting', 'paused', 'complete', 'failed'];
export function setRunState(kind, text) {
  state.runKind = kind;
  state.runText = text;
  const badge = $('runState');
  for (const k of RUN_KINDS) badge.classList.toggle(k, k === kind);
  $('runStateText').textContent = text;
  updateStopButton();
  if (kind === 'complete' || kind === 'failed') {
    if (state.runStart !== null && state.runEnd === null) state.runEnd = Date.now();
  } else if (kind === 'running') {
    state.runEnd = null;
  }
}

// "Stop" is offered while a followed job runs; it pauses the job the way Ctrl-C pauses the command
// line (the agent ends, the run is saved paused with a hand-off).
function updateStopButton() {
  const button = $('stopJob');
  if (!button) return;
  const live = Boolean(state.jobId) && (state.runKind === 'running' || state.runKind === 'waiting');
  button.hidden = !live;
  if (!live) {
    button.disabled = false;
    button.textContent = 'Stop';
  }
}

export async function stopJob() {
  const jobId = state.jobId;
  if (!jobId) return;
  const question =
    'Stop this job? Vantle ends the agent, saves the run as paused with a continuation handoff, and you can continue it later.';
  if (!window.confirm(question)) return;
  const button = $('stopJob');
  button.disabled = true;
  button.textContent = 'Stopping…';
  try {
    await api(`/api/run/${enc(jobId)}/stop`, { method: 'POST', body: '{}' });
  } catch (error) {
    writeTerminal(error.message, 'error');
    button.disabled = false;
    button.textContent = 'Stop';
  }
}

function clearTerminal() {
  $('terminal').textContent = '';
  state.terminalFresh = false;
  $('stageStrip').innerHTML = '';
}

// A job is being started (approved or resumed): a clean terminal, the badge and the clock from now.
export function startRun(text) {
  clearTerminal();
  setRunState('running', text);
  state.runStart = state.lastActivity = Date.now();
  state.runEnd = null;
  restartTicker();
}

function addChip(chip) {
  const element = document.createElement('span');
  element.className = 'chip';
  element.setAttribute('role', 'listitem');
  if (chip.tone) element.classList.add(`tone-${chip.tone}`);
  element.textContent = chip.text;
  $('stageStrip').appendChild(element);
}

export function writeTerminal(line, stream) {
  const terminal = $('terminal');
  if (state.terminalFresh) {
    terminal.textContent = '';
    state.terminalFresh = false;
  }
  const error = stream === 'stderr' || stream === 'error';
  const span = document.createElement('span');
  if (error) span.className = 'err';
  span.textContent = `${error ? '! ' : ''}${line}\n`;
  terminal.appendChild(span);
  terminal.scrollTop = terminal.scrollHeight;
  state.lastActivity = Date.now();
  if (state.runKind === 'waiting') setRunState('running', 'Running');
  const meaning = interpretLine(line);
  if (meaning.stage !== undefined) $('currentStage').textContent = meaning.stage;
  if (meaning.route !== undefined) $('currentRoute').textContent = meaning.route;
  if (meaning.chip) addChip(meaning.chip);
}

export function restartTicker() {
  if (state.ticker) clearInterval(state.ticker);
  state.ticker = setInterval(tick, 1000);
  tick();
}

function tick() {
  const now = Date.now();
  if (state.runStart !== null) setText($('elapsed'), formatElapsed((state.runEnd || now) - state.runStart));
  if (state.lastActivity !== null) {
    setText($('lastActivity'), formatAge(now - state.lastActivity));
    if (now - state.lastActivity > 90000 && state.runKind === 'running') setRunState('waiting', 'Waiting for provider…');
  }
  panel.tick();
}

export function stopStream() {
  if (state.source) {
    state.source.close();
    state.source = null;
  }
}

export function follow(jobId) {
  stopStream();
  state.jobId = jobId;
  updateStopButton();
  state.followedAt = Date.now();
  loadUsage();
  const source = new EventSource(`/api/run/${enc(jobId)}/events`);
  state.source = source;
  source.onmessage = (message) => {
    if (state.source !== source) return;
    let event;
    try {
      event = JSON.parse(message.data);
    } catch (e) {
      return;
    }
    if (event && typeof event === 'object') handleEvent(event, source);
  };
  source.onerror = () => {
    if (state.source !== source) return;
    if (state.runKind === 'running' || state.runKind === 'waiting') setRunState('waiting', 'Reconnecting…');
  };
  source.onopen = () => {
    if (state.source === source && state.runText === 'Reconnecting…') setRunState('running', 'Running');
  };
}

// Once the approved job has ended (paused, complete or stopped), its approval is no longer starting.
function settleApprove() {
  if (!state.approving) return;
  state.approving = false;
  const button = $('approve');
  button.textContent = 'Approved';
  button.disabled = true;
}

function handleEvent(event, source) {
  if (event.kind === 'heartbeat') {
    const t = timeOf(event.lastActivityAt);
    if (Number.isFinite(t)) state.lastActivity = t;
    return;
  }
  if (event.kind === 'state') {
    // The replay holds the "state" events of earlier ends of this job (a paused job that was
    // continued); only an end after following began, or the one the server adds for a job that is
    // not live, stamped now, is this child's end.
    const at = timeOf(event.at);
    if (Number.isFinite(at) && at < state.followedAt) return;
    // Only a job seen running here notifies: a restored job that was already paused does not.
    const wasLive = state.runKind === 'running' || state.runKind === 'waiting';
    source.close();
    if (state.source === source) state.source = null;
    settleApprove();
    if (event.usage) renderUsagePill(event.usage);
    if (event.status === 'paused') {
      const reason = event.pause && event.pause.reason;
      setRunState('paused', { handoff_reserve: 'Handoff reserve', user_stop: 'Paused' }[reason] || 'Capacity paused');
      panel.paused(event);
      if (wasLive) notify('Vantle paused the job', continuityView(event.pause, event.usage, null).heading);
    } else if (event.status === 'complete') {
      setRunState('complete', 'Complete');
      panel.completed();
      loadHistory();
      loadUsage();
      if (wasLive) notify('Vantle job complete', 'Every step of the job finished.');
    } else {
      setRunState('failed', 'Stopped');
      loadUsage();
      if (wasLive) notify('Vantle job failed', 'The job ended with an error; its output is on the page.');
    }
    return;
  }
  if (typeof event.line === 'string') writeTerminal(event.line, event.stream);
}
