// The Vantle dashboard page: objective -> forecast -> approval -> live run, with the continuity panel for
// paused jobs. This module wires the views to the page's controls and starts it.
import { api } from './api.js';
import { checkCapacity, continueJob, copyHandoff, runHooks, setAutoContinue } from './continuity.js';
import { $, setText, setTone } from './dom.js';
import { browse, closeFinder, finderKeys, openFinder, searchProjects } from './finder.js';
import { analyse, approve, dropForecast } from './forecast.js';
import { loadHistory } from './history.js';
import { connectPanel, restartTicker, stopJob, stopStream } from './live.js';
import { loadModels, refreshModels } from './models.js';
import { drawNotifyToggle, toggleNotifications } from './notify.js';
import { checkSetup, chooseProject, loadStatus, prepareFolder, resumeExisting, startWithNothing } from './objective.js';
import { state } from './state.js';
import { loadUsage } from './usage.js';

// ----- theme (theme.js applies the stored one before the page is first drawn)

const THEME_KEY = 'vantle-theme';
function toggleTheme() {
  const next = document.documentElement.dataset.theme === 'dark' ? 'light' : 'dark';
  document.documentElement.dataset.theme = next;
  try {
    localStorage.setItem(THEME_KEY, next);
  } catch (e) {
    // Storage may be refused (private windows); the theme still applies for this visit.
  }
}

// ----- navigation

const TITLES = { runView: 'Where are we going?', historyView: 'Job history', modelsView: 'Model catalogue' };
function showView(view) {
  for (const id of Object.keys(TITLES)) $(id).hidden = id !== view;
  for (const button of document.querySelectorAll('.nav-button')) {
    const active = button.dataset.view === view;
    button.classList.toggle('active', active);
    if (active) button.setAttribute('aria-current', 'page');
    else button.removeAttribute('aria-current');
  }
  $('pageTitle').textContent = TITLES[view];
  if (view === 'historyView') loadHistory();
  if (view === 'modelsView') loadModels();
}

// ----- quitting

// The stop route asks for the dashboard's secret, which only this page (same origin) can read. A
// job still running makes the dashboard answer 409 first: the user decides, then the dashboard
// stops the job the way Ctrl-C does.
async function quitVantle() {
  const button = $('quitVantle');
  button.disabled = true;
  try {
    const session = await api('/api/session');
    const stop = (stopJobs) =>
      api('/api/shutdown', { method: 'POST', body: { secret: session.stopToken, stopJobs } });
    try {
      await stop(false);
    } catch (error) {
      if (error.status !== 409) throw error;
      if (!window.confirm(`${error.message} Quitting Vantle stops it the way Ctrl-C does. Quit anyway?`)) {
        button.disabled = false;
        return;
      }
      await stop(true);
    }
    if (state.usagePoll) clearInterval(state.usagePoll);
    state.usagePoll = null;
    stopStream();
    $('stoppedBanner').hidden = false;
    setText($('statusPill'), 'Stopped');
    setTone($('statusPill'), 'danger');
  } catch (error) {
    button.disabled = false;
    window.alert(`Vantle could not quit: ${error.message}`);
  }
}

// ----- start-up

function startUsagePoll() {
  if (state.usagePoll) clearInterval(state.usagePoll);
  state.usagePoll = setInterval(() => {
    if (!document.hidden) loadUsage();
  }, 30000);
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) loadUsage();
  });
}

function start() {
  connectPanel(runHooks);
  for (const button of document.querySelectorAll('.nav-button')) {
    button.addEventListener('click', () => showView(button.dataset.view));
  }
  $('themeToggle').addEventListener('click', toggleTheme);
  $('quitVantle').addEventListener('click', quitVantle);
  $('clearProject').addEventListener('click', startWithNothing);
  $('chooseProject').addEventListener('click', chooseProject);
  $('findProject').addEventListener('click', openFinder);
  $('provider').addEventListener('change', () => {
    dropForecast();
    loadUsage();
    checkSetup();
  });
  $('setupCheck').addEventListener('click', checkSetup);
  $('analyse').addEventListener('click', analyse);
  $('reanalyse').addEventListener('click', analyse);
  $('approve').addEventListener('click', approve);
  $('refreshHistory').addEventListener('click', loadHistory);
  $('refreshModels').addEventListener('click', refreshModels);
  $('copyHandoff').addEventListener('click', copyHandoff);
  $('refreshCapacity').addEventListener('click', checkCapacity);
  $('continueJob').addEventListener('click', continueJob);
  $('autoContinue').addEventListener('change', setAutoContinue);
  $('notifyToggle').addEventListener('click', toggleNotifications);
  drawNotifyToggle();
  $('resumeExisting').addEventListener('click', resumeExisting);
  $('stopJob').addEventListener('click', stopJob);

  $('closeFinder').addEventListener('click', closeFinder);
  $('projectFinder').addEventListener('click', (event) => {
    if (event.target === $('projectFinder')) closeFinder();
  });
  document.addEventListener('keydown', finderKeys);
  $('searchProjects').addEventListener('click', searchProjects);
  $('projectSearch').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      searchProjects();
    }
  });
  $('browseUp').addEventListener('click', () => {
    if (state.browseParent) browse(state.browseParent);
  });
  $('useBrowseFolder').addEventListener('click', () => {
    if (state.browsePath) prepareFolder(state.browsePath);
  });
  const finderClick = (event) => {
    const use = event.target.closest('[data-use]');
    if (use) return prepareFolder(use.dataset.use);
    const open = event.target.closest('[data-browse]');
    if (open) return browse(open.dataset.browse);
  };
  $('finderResults').addEventListener('click', finderClick);
  $('finderRoots').addEventListener('click', finderClick);

  restartTicker();
  startUsagePoll();
  loadStatus();
}

// A module runs once the document has been parsed.
start();
