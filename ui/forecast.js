// The forecast panel: analysing an objective, showing its forecast and approving it.
import { api } from './api.js';
import { openPanel } from './continuity.js';
import { $ } from './dom.js';
import { escapeHtml, forecastHtml } from './format.js';
import { follow, setRunState, showWorkspace, startRun, writeTerminal } from './live.js';
import { notify } from './notify.js';
import { setSelected, state } from './state.js';
import { loadUsage } from './usage.js';

export function dropForecast() {
  state.forecast = null;
  $('forecastPanel').hidden = true;
}

export async function analyse() {
  const task = $('task').value;
  if (!task.trim()) return;
  const button = $('analyse');
  button.disabled = true;
  button.textContent = 'Analysing objective…';
  state.forecast = null;
  $('approve').disabled = true;
  $('forecastPanel').hidden = false;
  $('forecastState').textContent = 'Scout is analysing the complete job';
  $('forecastContent').innerHTML =
    '<div class="analysing"><span class="spinner" aria-hidden="true"></span><div><strong>Building the execution forecast</strong>' +
    '<small>Vantle is deciding stage boundaries, model capability, verification load and expected spend.</small></div></div>';
  try {
    const answer = await api('/api/objective/forecast', {
      method: 'POST',
      body: { cwd: state.cwd || null, task, provider: $('provider').value || 'codex' },
    });
    renderForecast(answer);
    loadUsage();
    if (document.hidden) notify('Vantle analysis finished', 'The forecast is ready for your approval.');
  } catch (error) {
    if (document.hidden) notify('Vantle analysis stopped', error.message);
    if (error.body && error.body.usage) {
      const reserve = error.body.reserve || null;
      const message =
        reserve && reserve.state === 'reserve'
          ? `Vantle is protecting the final ${reserve.reservePercent}% of provider capacity. Analyse this job after capacity recovers.`
          : 'Vantle cannot analyse a new job until provider capacity is available.';
      openPanel({ usage: error.body.usage, reserve, message });
    }
    $('forecastState').textContent = 'Analysis unavailable';
    $('forecastContent').innerHTML = `<p class="error-text">${escapeHtml(error.message)}</p>`;
  } finally {
    button.disabled = false;
    button.textContent = 'Analyse job →';
  }
}

function renderForecast(answer) {
  const forecast = answer.forecast || {};
  const context = answer.context || {};
  state.forecast = forecast;
  if (context.cwd) {
    setSelected(context.cwd);
    state.lastWorkspace = context.cwd;
  }
  $('forecastPanel').hidden = false;
  $('forecastState').textContent = 'Ready for approval';
  $('forecastContent').innerHTML = forecastHtml(forecast);
  const approve = $('approve');
  state.approving = false;
  if (forecast.usage && forecast.usage.available === false) {
    approve.disabled = true;
    approve.textContent = 'Waiting for capacity';
  } else {
    approve.disabled = false;
    approve.textContent = 'Approve & run →';
  }
  showWorkspace(context);
}

export async function approve() {
  const forecast = state.forecast;
  if (!forecast) return;
  const button = $('approve');
  button.disabled = true;
  button.textContent = 'Starting…';
  state.approving = true;
  startRun('Running');
  try {
    const answer = await api('/api/objective/approve', {
      method: 'POST',
      body: { cwd: forecast.cwd, runId: forecast.runId, provider: forecast.provider },
    });
    showWorkspace(answer.context);
    if (answer.context && answer.context.cwd) state.lastWorkspace = answer.context.cwd;
    follow(answer.id);
  } catch (error) {
    writeTerminal(error.message, 'error');
    setRunState('failed', 'Failed');
    state.approving = false;
    button.disabled = false;
    button.textContent = 'Approve & run →';
  }
}
