// The objective view: the context (project, notices, saved run), the provider's status and set-up
// card, and the choice of a project folder.
import { api, enc } from './api.js';
import { $, setTone } from './dom.js';
import { closeFinder } from './finder.js';
import { dropForecast } from './forecast.js';
import { escapeHtml, isNumber, resumableView } from './format.js';
import { follow, setRunState, showWorkspace, startRun, writeTerminal } from './live.js';
import { setSelected, state } from './state.js';
import { loadUsage } from './usage.js';

function showNotice(tone, title, detail) {
  const notice = $('projectNotice');
  notice.innerHTML = `<strong>${escapeHtml(title)}</strong><span>${escapeHtml(detail)}</span>`;
  setTone(notice, tone);
  notice.hidden = false;
}
function clearNotice() {
  const notice = $('projectNotice');
  notice.hidden = true;
  notice.innerHTML = '';
}

function setActiveChoice(id) {
  for (const choice of ['clearProject', 'chooseProject', 'findProject']) {
    $(choice).classList.toggle('active', choice === id);
    $(choice).setAttribute('aria-pressed', String(choice === id));
  }
}

function showEmptyContext() {
  setSelected('');
  const box = $('selectedContext');
  box.classList.remove('selected');
  box.innerHTML =
    '<div><strong>No project selected</strong>' +
    '<small>Vantle will decide whether this objective needs a project or managed reasoning workspace.</small></div>';
  setActiveChoice('clearProject');
  clearNotice();
  dropForecast();
  state.resumable = null;
  $('resumePanel').hidden = true;
}

function showProject(folder, repo) {
  const r = repo || {};
  let line = r.isGitRepo ? 'Git project ready' : `Downloaded/local folder · ${isNumber(r.trackedFiles) ? r.trackedFiles : 0} files`;
  if (Array.isArray(r.languages) && r.languages.length) line += ` · ${r.languages.join(', ')}`;
  const box = $('selectedContext');
  box.classList.add('selected');
  box.innerHTML =
    `<div><strong>${escapeHtml(folder)}</strong><small>${escapeHtml(line)}</small></div>` +
    `<button type="button" id="removeContext" class="button small" aria-label="Remove project ${escapeHtml(folder)}">Remove</button>`;
  $('removeContext').addEventListener('click', startWithNothing);
  setActiveChoice(null);
}

function applyStatus(status) {
  state.status = status;
  $('version').textContent = `v${status.version}`;
  const select = $('provider');
  const previous = select.value;
  const providers = Array.isArray(status.providers) ? status.providers : [];
  select.innerHTML = providers
    .map((p) => {
      const label = (p.label || p.id) + (p.status === 'experimental' ? ' · experimental' : '');
      return `<option value="${escapeHtml(p.id)}">${escapeHtml(label)}</option>`;
    })
    .join('');
  if (previous && providers.some((p) => p.id === previous)) select.value = previous;
  else if (status.provider) select.value = status.provider;
  renderStatusPill();
  if (status.cwd && status.repo) {
    setSelected(status.cwd);
    showProject(status.cwd, status.repo);
    if (!status.repo.isGitRepo) {
      showNotice('warn', 'Downloaded/local folder.', 'Vantle will prepare a safe local Git baseline during analysis.');
    } else {
      clearNotice();
    }
  } else if (!status.cwd && !state.cwd) {
    showEmptyContext();
  }
}

export async function loadStatus() {
  try {
    applyStatus(await api('/api/status' + (state.cwd ? `?cwd=${enc(state.cwd)}` : '')));
  } catch (error) {
    $('statusPill').textContent = 'Needs setup';
  }
  if (state.cwd) await checkResumable();
  loadUsage();
  checkSetup();
}

// ----- set-up card: a provider CLI that is missing or signed out says what to do

// "Ready · {source} catalogue", unless the provider CLI still needs setting up.
function renderStatusPill() {
  if (!state.status) return;
  const setup = state.setup;
  if (setup && !setup.ready) {
    const label = setup.label || setup.provider || 'provider';
    $('statusPill').textContent = setup.problem === 'signed_out' ? `Sign in to ${label} CLI` : `Install ${label} CLI`;
    setTone($('statusPill'), 'warn');
    return;
  }
  const source = state.status.catalog && state.status.catalog.source ? state.status.catalog.source : 'unknown';
  $('statusPill').textContent = `Ready · ${source} catalogue`;
  setTone($('statusPill'), '');
}

// The guidance text with `commands` shown as code.
function guidanceHtml(text) {
  return escapeHtml(text).replace(/`([^`]+)`/g, '<code>$1</code>');
}

export async function checkSetup() {
  const provider = $('provider').value || (state.status && state.status.provider) || 'codex';
  const button = $('setupCheck');
  button.disabled = true;
  try {
    const setup = await api(`/api/setup?provider=${enc(provider)}`);
    if (($('provider').value || provider) !== provider) return;
    state.setup = setup;
    $('setupDoctor').href = `/api/doctor?provider=${enc(provider)}`;
    if (setup.ready) {
      $('setupCard').hidden = true;
    } else {
      const label = setup.label || provider;
      $('setupTitle').textContent =
        setup.problem === 'signed_out' ? `Sign in to the ${label} CLI` : `Install the ${label} CLI`;
      $('setupMessage').innerHTML = guidanceHtml(setup.message || '');
      $('setupCard').hidden = false;
    }
  } catch (error) {
    state.setup = null;
    $('setupCard').hidden = true;
  } finally {
    button.disabled = false;
    renderStatusPill();
  }
}

export function startWithNothing() {
  showEmptyContext();
  loadStatus();
}

// ----- choosing a project

export async function prepareFolder(folder) {
  try {
    const answer = await api('/api/project/prepare', { method: 'POST', body: { cwd: folder } });
    setSelected(answer.cwd);
    if (answer.status) applyStatus(answer.status);
    if (!answer.status || !answer.status.cwd) showProject(answer.cwd, answer.repo);
    if (answer.baselineCreated) {
      showNotice('success', 'Downloaded folder prepared.', `Created local Git baseline from ${answer.baselineFiles || 0} file(s). Vantle metadata stays local.`);
    } else {
      showNotice('success', 'Project ready.', 'Vantle metadata stays local.');
    }
    closeFinder();
    dropForecast();
    await checkResumable();
  } catch (error) {
    showNotice('danger', 'Couldn’t prepare that folder.', error.message);
  }
}

export async function chooseProject() {
  const button = $('chooseProject');
  button.disabled = true;
  showNotice('accent', 'Opening folder picker…', 'Choose the project folder in the system dialog.');
  try {
    const result = await api('/api/folders/pick', { method: 'POST', body: state.cwd ? { startPath: state.cwd } : {} });
    if (result.path) await prepareFolder(result.path);
    else if (result.method === 'cancelled') clearNotice();
    else showNotice('warn', 'Native folder picker unavailable.', 'Use Find project to browse folders inside Vantle.');
  } catch (error) {
    showNotice('danger', 'Couldn’t open the system folder picker.', `${error.message}. The Find project button remains available as a separate fallback.`);
  } finally {
    button.disabled = false;
  }
}

// ----- saved jobs

async function checkResumable() {
  state.resumable = null;
  $('resumePanel').hidden = true;
  $('resumeExisting').hidden = false;
  const folder = state.cwd;
  if (!folder) return;
  let run;
  try {
    run = (await api(`/api/project/resumable?cwd=${enc(folder)}`)).run;
  } catch (error) {
    showNotice('danger', 'Couldn’t inspect saved Vantle runs.', error.message);
    return;
  }
  if (!run || typeof run !== 'object' || state.cwd !== folder) return;
  state.resumable = run;
  const view = resumableView(run);
  $('resumeTitle').textContent = view.title;
  $('resumeMeta').textContent = view.meta;
  const button = $('resumeExisting');
  if (view.restored) {
    button.hidden = true;
    $('resumePanel').hidden = false;
    $('currentStage').textContent = view.next;
    $('currentRoute').textContent = 'Paused';
    showWorkspace({ cwd: folder, managed: false, label: 'Existing project' });
    if (state.jobId !== run.uiRunId) {
      state.pause = run.pause || null;
      state.capacityUsage = run.usage || (run.pause && run.pause.usage) || null;
      state.reserve = (run.pause && run.pause.reserve) || null;
      follow(run.uiRunId);
    }
  } else if (view.elsewhere) {
    button.hidden = true;
    $('resumePanel').hidden = false;
  } else {
    const resuming = state.resumedRunId !== null && state.resumedRunId === run.runId;
    button.disabled = resuming;
    button.textContent = resuming ? 'Resuming…' : 'Resume in Vantle UI →';
    $('resumePanel').hidden = false;
  }
}

export async function resumeExisting() {
  const run = state.resumable;
  if (!run || !state.cwd) return;
  const button = $('resumeExisting');
  button.disabled = true;
  button.textContent = 'Resuming…';
  startRun('Resuming');
  try {
    const answer = await api('/api/project/resume', { method: 'POST', body: { cwd: state.cwd, runId: run.runId } });
    state.resumedRunId = run.runId;
    showWorkspace(answer.context);
    if (answer.context && answer.context.cwd) state.lastWorkspace = answer.context.cwd;
    $('resumePanel').hidden = true;
    state.resumable = null;
    follow(answer.id);
  } catch (error) {
    writeTerminal(error.message, 'error');
    setRunState('failed', 'Resume failed');
    button.disabled = false;
    button.textContent = 'Resume in Vantle UI →';
  }
}
