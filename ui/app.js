// The Vantle dashboard page: objective -> forecast -> approval -> live run, with the continuity panel for
// paused jobs. The first half holds the pure formatting and interpretation functions (loadable by node
// for tests); the second half wires them to the page.
'use strict';

(function () {
  const TIERS = ['cheap', 'routine', 'strong', 'max'];

  // ---------------------------------------------------------------------------------------------
  // Pure functions

  const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

  // Every server or user text goes through this before it is placed into markup.
  function escapeHtml(value) {
    return String(value === undefined || value === null ? '' : value).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
  }

  function isNumber(value) {
    return typeof value === 'number' && Number.isFinite(value);
  }

  function plural(n, word) {
    return `${n} ${word}${n === 1 ? '' : 's'}`;
  }

  // Credits: one decimal below 100, none from 100 up; null counts as 0.
  function formatCredits(value) {
    if (value === null) value = 0;
    if (!isNumber(value)) return '—';
    return value < 100 ? value.toFixed(1) : value.toFixed(0);
  }

  // A purchased credit balance: three decimals below 10, two below 100, one from 100 up.
  function formatBalance(value) {
    if (value === undefined || value === null) return 'available';
    let n = NaN;
    if (typeof value === 'number') n = value;
    else if (typeof value === 'string' && value.trim() !== '') n = Number(value);
    if (!Number.isFinite(n)) return String(value);
    if (n < 10) return n.toFixed(3);
    if (n < 100) return n.toFixed(2);
    return n.toFixed(1);
  }

  function timeOf(value) {
    if (value === undefined || value === null || value === '') return NaN;
    if (typeof value === 'number') return value;
    if (typeof value !== 'string') return NaN;
    return Date.parse(value);
  }

  function formatLocalTime(value) {
    const t = timeOf(value);
    return Number.isFinite(t) ? new Date(t).toLocaleString() : null;
  }

  // A reset time relative to now: minutes are rounded up first, so 59.5 minutes read "in ~1h 0m".
  function formatReset(value, now = Date.now()) {
    const t = timeOf(value);
    if (!Number.isFinite(t)) return 'reset time unavailable';
    const ahead = t - now;
    if (ahead <= 0) return 'reset due now';
    const m = Math.ceil(ahead / 60000);
    if (m < 60) return `in ~${m} min`;
    if (m < 1440) return `in ~${Math.floor(m / 60)}h ${m % 60}m`;
    return new Date(t).toLocaleString();
  }

  function formatAge(ms) {
    if (!isNumber(ms) || ms < 1000) return 'now';
    const s = Math.floor(ms / 1000);
    if (s < 60) return `${s}s ago`;
    return `${Math.floor(s / 60)}m ${s % 60}s ago`;
  }

  // Minutes and seconds; minutes are not carried into hours (75 minutes read 75:00).
  function formatElapsed(ms) {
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

  function hasPlan(snapshot) {
    return snapshot && typeof snapshot.planType === 'string' && snapshot.planType !== '' && snapshot.planType !== 'unknown';
  }

  // The usage pill's text and tone ("", "warn" or "danger") for a UsageSnapshot.
  function usagePill(snapshot) {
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

  function windowBarsHtml(snapshot, now = Date.now()) {
    if (!snapshot || typeof snapshot !== 'object') return '<p class="small muted">Usage unavailable.</p>';
    const windows = Array.isArray(snapshot.windows) ? snapshot.windows.filter((w) => w && typeof w === 'object') : [];
    if (windows.length === 0) {
      return `<p class="small muted">${escapeHtml(snapshot.error || 'Provider did not expose usage windows.')}</p>`;
    }
    return windows.map((w) => windowBarHtml(w, now)).join('');
  }

  // What one line of a job's output means for the live read-outs and the chip strip:
  // {stage, route, chip: {text, tone}}, each present only when the line sets it.
  function interpretLine(line) {
    const result = {};
    const text = String(line);
    if (text.startsWith('[Product ') || /^\[\d+\//.test(text)) {
      const bracket = /^\[[^\]]*\]\s*/.exec(text);
      result.stage = bracket ? text.slice(bracket[0].length) : text;
    } else if (text.trimStart().startsWith('↳ Verify')) {
      result.stage = text.trim();
    } else if (text.startsWith('Scout →')) {
      result.stage = 'Planning';
    }
    const route = /^Route → (.+?) · (\w+)/.exec(text);
    if (route) result.route = `${route[1]} · ${route[2]}`;

    if (text.startsWith('Route →')) {
      let rest = text.slice('Route →'.length).replace(/^ /, '');
      const gap = rest.indexOf('  ');
      if (gap >= 0) rest = rest.slice(0, gap);
      result.chip = { text: rest, tone: '' };
    } else if (text.startsWith('Think harder')) {
      result.chip = { text: 'Reasoning ↑', tone: 'accent' };
    } else if (text.startsWith('Escalate model')) {
      result.chip = { text: 'Model ↑', tone: 'accent' };
    } else if (text.startsWith('↻ Verification')) {
      result.chip = { text: 'Repair', tone: 'warn' };
    } else if (text.includes('Reverify route')) {
      result.chip = { text: 'Reverify', tone: 'success' };
    } else if (text.startsWith('Complete ·')) {
      result.chip = { text: 'Complete', tone: 'success' };
    }
    return result;
  }

  function resetTimeOf(pause, usage, reserve) {
    if (pause && pause.resetAt) return pause.resetAt;
    if (reserve && reserve.limitingWindow && reserve.limitingWindow.resetsAt) return reserve.limitingWindow.resetsAt;
    const windows = usage && Array.isArray(usage.windows) ? usage.windows : [];
    const spent = windows.find((w) => w && isNumber(w.remainingPercent) && w.remainingPercent <= 0);
    if (spent && spent.resetsAt) return spent.resetsAt;
    if (usage && usage.limitingWindow && usage.limitingWindow.resetsAt) return usage.limitingWindow.resetsAt;
    return null;
  }

  const EXECUTION_MESSAGE =
    'The provider returned an execution error. Vantle preserved the job and wrote a continuation handoff without ' +
    'treating the failure as a reason to buy more intelligence.';

  // Everything the continuity panel shows for a pause, a usage snapshot and a reserve status.
  // `serverReady` is the last capacity check's `ready` (it decides when the usage cannot tell).
  function continuityView(pause, usage, reserve, now = Date.now(), serverReady = false) {
    const u = usage || (pause && pause.usage) || null;
    const reason = pause && typeof pause.reason === 'string' ? pause.reason : '';
    const providerName = u && u.provider === 'codex' ? 'Codex' : 'Provider';
    const reservePause = reason === 'handoff_reserve' || (reserve && reserve.state === 'reserve');
    const usagePause = reason === 'usage_limit' || (u && u.available === false);
    const kind = !reservePause && !usagePause && reason !== '' ? 'execution' : reservePause ? 'reserve' : 'usage';
    const resetAt = resetTimeOf(pause, u, reserve);
    const resetKnown = Number.isFinite(timeOf(resetAt));
    const reset = resetKnown ? formatReset(resetAt, now) : null;
    const view = { kind, resetAt: resetKnown ? resetAt : null, reset };
    if (kind === 'execution') {
      view.documentTitle = 'Vantle paused — execution issue';
      view.heading = 'Vantle paused the job safely';
      view.message = (pause && pause.message) || EXECUTION_MESSAGE;
    } else if (kind === 'reserve') {
      const percent = [pause && pause.reserve && pause.reserve.reservePercent, reserve && reserve.reservePercent].find(isNumber);
      view.documentTitle = 'Vantle paused — handoff reserve';
      view.heading = `Vantle protected your final ${percent === undefined ? 5 : percent}% of ${providerName} capacity`;
      view.message =
        'No new model turn will start inside the protected reserve. Vantle wrote a local continuation handoff ' +
        'without spending more provider credits.' + (reset ? ` Capacity is expected to reset ${reset}.` : '');
    } else {
      view.documentTitle = 'Vantle paused — capacity exhausted';
      view.heading = `You've hit your ${providerName} usage limit`;
      view.message =
        'Vantle preserved the job, repository state and provider thread. ' +
        (reset ? `Capacity is expected to reset ${reset}.` : 'Check again when your provider allowance resets.');
    }
    const blocks =
      reserve && typeof reserve.shouldPause === 'boolean'
        ? reserve.shouldPause
        : Boolean(pause && pause.reserve && pause.reserve.shouldPause === true);
    const available = u ? u.available : null;
    view.ready =
      kind === 'execution' ||
      (available === true && !blocks) ||
      ((available === null || available === undefined) && serverReady === true && !blocks);
    view.continueText = view.ready ? 'Continue job →' : kind === 'reserve' ? 'Protected reserve active…' : 'Waiting for reset…';
    view.details = windowBarsHtml(u, now);
    if (hasPlan(u)) {
      const resets = isNumber(u.resetCredits) ? ` · ${plural(u.resetCredits, 'banked reset')}` : '';
      view.details += `<p class="small muted">Plan: ${escapeHtml(u.planType)}${escapeHtml(resets)}</p>`;
    }
    return view;
  }

  function fitTone(state) {
    if (state === 'good') return 'success';
    if (state === 'exhausted') return 'danger';
    return 'warn';
  }

  // The forecast panel's content for a PublicForecast.
  function forecastHtml(forecast, now = Date.now()) {
    const summary = (forecast && forecast.forecast) || {};
    const fit = (forecast && forecast.capacityFit) || {};
    const usage = forecast && forecast.usage;
    const planned = forecast && Array.isArray(forecast.planned) ? forecast.planned : [];
    const confidence = summary.confidenceLabel || 'LOW';
    const calibration = summary.calibrationMethod || 'cold estimate';
    const coverage = isNumber(fit.coverage) && fit.coverage !== 0 ? ` · ${fit.coverage}× capacity index` : '';
    const score = isNumber(fit.score) ? `${fit.score}/100` : '—';
    const tiles =
      '<div class="tiles">' +
      `<div class="tile"><span class="tile-label">Expected spend</span><strong>${formatCredits(summary.expectedCredits)}</strong>` +
      '<small>credit-equivalent</small></div>' +
      `<div class="tile"><span class="tile-label">Likely range</span><strong>${formatCredits(summary.lowCredits)}–${formatCredits(summary.highCredits)}</strong>` +
      `<small>${escapeHtml(`${confidence} confidence · ${calibration}`)}</small></div>` +
      `<div class="tile fit tone-${fitTone(fit.state)}" data-fit="${escapeHtml(fit.state || '')}"><span class="tile-label">Capacity fit</span>` +
      `<strong>${escapeHtml(score)}</strong><small>${escapeHtml((fit.label || '') + coverage)}</small></div>` +
      '</div>';

    const plan = usage && hasPlan(usage) ? usage.planType : 'provider';
    let capacity =
      `<section class="forecast-section"><h3>Your ${escapeHtml(plan)} capacity</h3>` +
      `<p class="small muted">Live from ${escapeHtml((usage && usage.source) || 'provider')}</p>` +
      windowBarsHtml(usage, now);
    if (usage && usage.credits && usage.credits.hasCredits === true) {
      const balance = usage.credits.unlimited ? 'Unlimited' : formatBalance(usage.credits.balance);
      capacity += `<p class="small">Purchased credits: ${escapeHtml(balance)}</p>`;
    }
    if (usage && isNumber(usage.resetCredits)) {
      capacity += `<p class="small">${escapeHtml(plural(usage.resetCredits, 'banked reset'))} available</p>`;
    }
    capacity += '</section>';

    const rows = planned
      .map((step) => {
        const verify = step.internalVerification === true;
        const kind = verify ? 'VERIFY' : String(step.action || '').toUpperCase();
        return (
          `<li class="plan-row${verify ? ' verify' : ''}"><span class="plan-kind">${escapeHtml(kind)}</span>` +
          `<span class="plan-name">${escapeHtml(step.productStageName || step.name || '')}</span>` +
          `<span class="plan-route">${escapeHtml(`${step.model || ''} · ${step.effort || ''}`)}</span>` +
          `<span class="plan-credits">~${formatCredits(step.estimatedCredits)}</span></li>`
        );
      })
      .join('');
    const planSection =
      '<section class="forecast-section"><h3>Intelligence plan</h3>' +
      `<p class="small muted">${planned.length} execution steps</p><ol class="plan-list">${rows}</ol></section>`;

    const samples = isNumber(summary.calibrationSamples) ? summary.calibrationSamples : 0;
    const note =
      `<p class="forecast-note">${escapeHtml(confidence)} forecast confidence. ` +
      `${samples > 0 ? escapeHtml(plural(samples, 'historical route sample')) : 'no comparable completed runs yet'}. ` +
      'Routes are chosen automatically for each step. The likely range includes verification and repair ' +
      'uncertainty and may still change during execution. The capacity fit is a relative planning index: usage ' +
      'windows are percentages, not credit-equivalents.</p>';
    return `${tiles}<div class="forecast-sections">${capacity}${planSection}</div>${note}`;
  }

  // The history list for a list of RunSummary records.
  function historyHtml(summaries) {
    if (!Array.isArray(summaries) || summaries.length === 0) {
      return '<p class="empty">No Vantle jobs in this workspace yet.</p>';
    }
    const metric = (value, text) => (value === null || value === undefined ? `— ${text}` : `${value} ${text}`);
    return summaries
      .map((s) => {
        const variance = isNumber(s.variancePercent) ? `${s.variancePercent.toFixed(1)}%` : null;
        const route = Array.isArray(s.route) ? s.route.join(' → ') : '';
        return (
          '<article class="card history-card">' +
          `<div class="card-head"><strong>${escapeHtml(s.task)}</strong><span class="badge">${escapeHtml(s.provider || 'codex')}</span></div>` +
          `<div class="small muted">${escapeHtml(`${formatLocalTime(s.at) || '—'} · ${s.status || ''}`)}</div>` +
          '<div class="metrics">' +
          `<span>${escapeHtml(metric(isNumber(s.forecastCredits) ? formatCredits(s.forecastCredits) : null, 'forecast'))}</span>` +
          `<span>${escapeHtml(metric(isNumber(s.credits) ? formatCredits(s.credits) : null, 'actual'))}</span>` +
          `<span>${escapeHtml(metric(variance, 'variance'))}</span>` +
          `<span>${escapeHtml(metric(isNumber(s.repairs) ? s.repairs : 0, 'repairs'))}</span>` +
          '</div>' +
          (route ? `<div class="route small">${escapeHtml(route)}</div>` : '') +
          '</article>'
        );
      })
      .join('');
  }

  // The forecast accuracy summary of the history view: the server's line and an inline chart of the
  // last 20 listed runs that have a variance (oldest on the left): the likely range as a bar, the
  // forecast as a tick and the actual spend as a dot, on one credit scale. Empty without accuracy.
  function accuracyHtml(accuracy, summaries) {
    if (!accuracy || typeof accuracy.line !== 'string') return '';
    const runs = (Array.isArray(summaries) ? summaries : [])
      .filter((s) => s && isNumber(s.variancePercent) && isNumber(s.credits))
      .slice(0, 20)
      .reverse();
    const values = runs.flatMap((s) => [s.credits, s.forecastCredits, s.forecastLow, s.forecastHigh].filter(isNumber));
    const top = Math.max(...values, 0) * 1.1 || 1;
    const column = 24;
    const height = 120;
    const pad = 8;
    const y = (v) => (height - pad - ((height - 2 * pad) * v) / top).toFixed(1);
    // Drawn at its own size (a few runs do not blow up to the page's width); narrower screens shrink it.
    const width = Math.max(runs.length, 10) * column;
    const marks = runs
      .map((s, i) => {
        const x = i * column + column / 2;
        const inside = isNumber(s.forecastLow) && isNumber(s.forecastHigh) && s.credits >= s.forecastLow && s.credits <= s.forecastHigh;
        let mark = '';
        if (isNumber(s.forecastLow) && isNumber(s.forecastHigh)) {
          const upper = y(s.forecastHigh);
          mark += `<rect class="acc-range" x="${x - 5}" y="${upper}" width="10" height="${Math.max(1, y(s.forecastLow) - upper).toFixed(1)}" rx="3"></rect>`;
        }
        if (isNumber(s.forecastCredits)) {
          mark += `<line class="acc-forecast" x1="${x - 8}" x2="${x + 8}" y1="${y(s.forecastCredits)}" y2="${y(s.forecastCredits)}"></line>`;
        }
        mark += `<circle class="acc-actual${inside ? '' : ' outside'}" cx="${x}" cy="${y(s.credits)}" r="4"></circle>`;
        return mark;
      })
      .join('');
    const describe = (s, i) => {
      const range = isNumber(s.forecastLow) && isNumber(s.forecastHigh) ? `likely range ${formatCredits(s.forecastLow)}–${formatCredits(s.forecastHigh)}, ` : '';
      const sign = s.variancePercent >= 0 ? '+' : '';
      return `Run ${i + 1}: ${range}forecast ${formatCredits(s.forecastCredits)}, actual ${formatCredits(s.credits)} credits (${sign}${s.variancePercent.toFixed(1)}%).`;
    };
    const description = `${runs.length} runs, oldest first, in credits. ${runs.map(describe).join(' ')}`;
    return (
      '<section class="card accuracy-card" aria-labelledby="accuracyLine">' +
      `<p id="accuracyLine" class="accuracy-line">${escapeHtml(accuracy.line)}</p>` +
      (runs.length
        ? `<svg class="accuracy-chart" viewBox="0 0 ${width} ${height}" width="${width}" height="${height}" role="img" aria-labelledby="accuracyTitle accuracyDesc">` +
          `<title id="accuracyTitle">Forecast against actual spend</title><desc id="accuracyDesc">${escapeHtml(description)}</desc>` +
          `<line class="acc-axis" x1="0" x2="${width}" y1="${height - pad}" y2="${height - pad}"></line>${marks}</svg>` +
          '<p class="accuracy-legend small muted">' +
          '<span class="legend-item"><span class="key key-range"></span>likely range</span>' +
          '<span class="legend-item"><span class="key key-forecast"></span>forecast</span>' +
          '<span class="legend-item"><span class="key key-actual"></span>actual</span>' +
          '<span class="legend-item"><span class="key key-actual outside"></span>actual outside the range</span></p>'
        : '') +
      '</section>'
    );
  }

  // The continuity panel's line under the automatic-continue switch.
  function autoContinueNote(choice, now = Date.now()) {
    if (!choice || choice.enabled !== true) return 'Off. Vantle keeps the job paused until you continue it.';
    const windows = isNumber(choice.maxWindows) ? choice.maxWindows : 3;
    const next = choice.nextCheckAt ? `Next check ${formatReset(choice.nextCheckAt, now).replace(/^reset /, '')}` : 'Checking';
    return `${next} · stops after ${plural(windows, 'five-hour window')} without capacity. Works with this page closed.`;
  }

  // The models view: the catalogue line and one card per provider.
  function modelsHtml(answer) {
    const a = answer || {};
    const meta = `${a.source || 'unknown'} catalogue · ${a.version || 'unknown'} · updated ${formatLocalTime(a.updatedAt) || 'unknown'}`;
    const providers = Array.isArray(a.providers) ? a.providers : [];
    const cards = providers
      .map((p) => {
        const models = (p && p.models) || {};
        const tiers = TIERS.map((tier) => {
          const spec = models[tier] || {};
          return (
            `<div class="tier"><span class="tier-name">${tier}</span><strong>${escapeHtml(spec.model || '—')}</strong>` +
            `<small>${escapeHtml(spec.status || '')}</small></div>`
          );
        }).join('');
        const experimental = p.status === 'experimental';
        return (
          '<article class="card model-card">' +
          `<div class="card-head"><strong>${escapeHtml(p.label || p.id)}</strong>` +
          `<span class="badge${experimental ? ' tone-warn' : ''}">${escapeHtml(p.status || 'unknown')}</span></div>` +
          `<div class="small muted">${
            p.effortControl === false
              ? 'Model routing only; no independent effort control'
              : 'Independent reasoning effort supported'
          }</div>` +
          `<div class="tiers">${tiers}</div></article>`
        );
      })
      .join('');
    return { meta, cards };
  }

  // What a resumable-run record reads as in the resume panel.
  function resumableView(run) {
    const completed = Array.isArray(run.completedProductStages) ? run.completedProductStages.length : 0;
    const step = run.nextStep || {};
    const next = step.productStageName || step.name || 'next saved step';
    const total = isNumber(run.totalSteps) ? run.totalSteps : 0;
    const index = isNumber(run.nextIndex) ? run.nextIndex : 0;
    const note = total > 0 ? ` · execution step ${Math.min(index + 1, total)}/${total}` : '';
    const head = `${plural(completed, 'product stage')} completed · next: ${next}${note}.`;
    const restored = run.status === 'paused' && Boolean(run.uiRunId);
    if (run.drivenElsewhere === true) {
      return {
        restored: false,
        elsewhere: true,
        next,
        title: 'Vantle job running in another process',
        meta: `${head} Another Vantle process is driving this job right now; it can be continued here once that process has finished or paused.`,
      };
    }
    return restored
      ? {
          restored,
          next,
          title: 'Paused Vantle job restored',
          meta: `${head} Vantle will keep checking capacity; continue from the continuity panel when the provider is ready.`,
        }
      : {
          restored,
          next,
          title: 'Interrupted Vantle run found',
          meta: `${head} Resume only when no other Vantle process is actively driving this job.`,
        };
  }

  const pure = {
    escapeHtml,
    formatCredits,
    formatBalance,
    formatReset,
    formatAge,
    formatElapsed,
    usagePill,
    windowBarsHtml,
    interpretLine,
    resetTimeOf,
    continuityView,
    forecastHtml,
    historyHtml,
    accuracyHtml,
    autoContinueNote,
    modelsHtml,
    resumableView,
  };
  if (typeof module !== 'undefined' && module.exports) module.exports = pure;
  if (typeof document === 'undefined') return;

  // ---------------------------------------------------------------------------------------------
  // The page

  const THEME_KEY = 'vantle-theme';
  function storedTheme() {
    try {
      return localStorage.getItem(THEME_KEY);
    } catch (e) {
      return null;
    }
  }
  // Applied as soon as the script runs (it is loaded in the head), before anything is drawn.
  const initialTheme = storedTheme();
  document.documentElement.dataset.theme = initialTheme === 'dark' ? 'dark' : 'light';

  const state = {
    cwd: '',
    status: null,
    forecast: null,
    jobId: null,
    followedAt: 0,
    source: null,
    resumable: null,
    resumedRunId: null,
    runStart: null,
    runEnd: null,
    lastActivity: null,
    browsePath: null,
    browseParent: null,
    finderSeq: 0,
    lastWorkspace: '',
    capacityUsage: null,
    pause: null,
    reserve: null,
    serverReady: false,
    panelMessage: null,
    continuing: false,
    copying: false,
    runKind: 'idle',
    terminalFresh: true,
    ticker: null,
    usagePoll: null,
    capacityPoll: null,
    finderOpener: null,
    autoContinue: null,
    autoContinueBusy: false,
    setup: null,
  };

  const $ = (id) => document.getElementById(id);
  // The page's icons are drawn, not taken from a font that may lack the character.
  const FOLDER_ICON = '<svg class="icon" width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false"><path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/></svg>';
  const enc = encodeURIComponent;

  // One helper for every request: JSON both ways; a status outside 2xx fails with the answer's error.
  async function api(path, options = {}) {
    const init = { method: options.method || 'GET', headers: { 'content-type': 'application/json' } };
    if (options.body !== undefined) init.body = typeof options.body === 'string' ? options.body : JSON.stringify(options.body);
    const response = await fetch(path, init);
    let body = {};
    try {
      const text = await response.text();
      body = text ? JSON.parse(text) : {};
    } catch (e) {
      body = {};
    }
    if (body === null || typeof body !== 'object') body = {};
    if (response.status < 200 || response.status > 299) {
      const error = new Error(typeof body.error === 'string' && body.error ? body.error : `HTTP ${response.status}`);
      error.body = body;
      error.status = response.status;
      throw error;
    }
    return body;
  }

  // Rewriting an unchanged text would make screen readers announce a live region again.
  function setText(element, text) {
    if (element.textContent !== text) element.textContent = text;
  }

  function setTone(element, tone) {
    element.classList.remove('tone-accent', 'tone-success', 'tone-warn', 'tone-danger');
    if (tone) element.classList.add(`tone-${tone}`);
  }

  // ----- theme

  function toggleTheme() {
    const next = document.documentElement.dataset.theme === 'dark' ? 'light' : 'dark';
    document.documentElement.dataset.theme = next;
    try {
      localStorage.setItem(THEME_KEY, next);
    } catch (e) {
      // Storage may be refused (private windows); the theme still applies for this visit.
    }
  }

  // ----- notifications (off by default; the choice stays in this browser)

  const NOTIFY_KEY = 'vantle-notifications';
  function notificationsOn() {
    let stored = null;
    try {
      stored = localStorage.getItem(NOTIFY_KEY);
    } catch (e) {
      stored = null;
    }
    return stored === 'on' && typeof Notification !== 'undefined' && Notification.permission === 'granted';
  }

  function drawNotifyToggle(note) {
    const on = notificationsOn();
    const button = $('notifyToggle');
    button.setAttribute('aria-pressed', String(on));
    button.classList.toggle('on', on);
    button.title =
      note || (on ? 'Notifications on: a followed job that pauses, completes or fails tells you here' : 'Notifications off');
  }

  async function toggleNotifications() {
    const store = (value) => {
      try {
        localStorage.setItem(NOTIFY_KEY, value);
      } catch (e) {
        // Storage refused: the choice lasts for this visit only.
      }
    };
    if (notificationsOn()) {
      store('off');
      drawNotifyToggle();
      return;
    }
    if (typeof Notification === 'undefined') {
      drawNotifyToggle('This browser cannot show notifications');
      return;
    }
    let permission = Notification.permission;
    if (permission === 'default') {
      try {
        permission = await Notification.requestPermission();
      } catch (e) {
        permission = 'denied';
      }
    }
    store(permission === 'granted' ? 'on' : 'off');
    drawNotifyToggle(permission === 'granted' ? null : 'Notifications are blocked in this browser’s site settings');
  }

  // Shown by the browser only; nothing is sent anywhere else.
  function notify(title, body) {
    if (!notificationsOn()) return;
    try {
      new Notification(title, { body, tag: 'vantle-job' });
    } catch (e) {
      // A browser that only notifies from a service worker: nothing to show.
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

  // ----- status, context and notices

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

  function setSelected(folder) {
    state.cwd = folder || '';
    $('cwd').value = state.cwd;
  }

  function setActiveChoice(id) {
    for (const choice of ['clearProject', 'chooseProject', 'findProject']) {
      $(choice).classList.toggle('active', choice === id);
      $(choice).setAttribute('aria-pressed', String(choice === id));
    }
  }

  function dropForecast() {
    state.forecast = null;
    $('forecastPanel').hidden = true;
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

  async function loadStatus() {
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

  async function checkSetup() {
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

  function startWithNothing() {
    showEmptyContext();
    loadStatus();
  }

  // ----- usage pill

  function renderUsagePill(snapshot) {
    const pill = usagePill(snapshot);
    $('usagePill').textContent = pill.text;
    setTone($('usagePill'), pill.tone);
  }

  async function loadUsage() {
    const provider = $('provider').value || 'codex';
    try {
      renderUsagePill(await api(`/api/usage?provider=${enc(provider)}`));
    } catch (error) {
      $('usagePill').textContent = 'Usage unavailable';
      setTone($('usagePill'), '');
    }
  }

  // ----- choosing a project

  async function prepareFolder(folder) {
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

  async function chooseProject() {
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

  // ----- the project finder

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

  async function browse(folder) {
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

  async function searchProjects() {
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

  async function openFinder() {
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

  function closeFinder() {
    if ($('projectFinder').hidden) return;
    $('projectFinder').hidden = true;
    document.querySelector('.shell').inert = false;
    const opener = state.finderOpener;
    state.finderOpener = null;
    if (opener && typeof opener.focus === 'function' && document.contains(opener)) opener.focus();
  }

  function finderKeys(event) {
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

  // ----- analysis and forecast

  function showWorkspace(context) {
    if (!context || !context.cwd) return;
    const line = $('runWorkspace');
    line.innerHTML =
      `<span>${context.managed ? 'Vantle-managed workspace' : 'Project'}</span> <strong>${escapeHtml(context.cwd)}</strong> ` +
      `<small>${escapeHtml(context.label || context.workspaceKind || '')}</small>`;
    line.hidden = false;
  }

  async function analyse() {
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
    if (forecast.usage && forecast.usage.available === false) {
      approve.disabled = true;
      approve.textContent = 'Waiting for capacity';
    } else {
      approve.disabled = false;
      approve.textContent = 'Approve & run →';
    }
    showWorkspace(context);
  }

  // ----- the live run

  const RUN_KINDS = ['idle', 'running', 'waiting', 'paused', 'complete', 'failed'];
  function setRunState(kind, text) {
    state.runKind = kind;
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

  async function stopJob() {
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

  function addChip(chip) {
    const element = document.createElement('span');
    element.className = 'chip';
    element.setAttribute('role', 'listitem');
    if (chip.tone) element.classList.add(`tone-${chip.tone}`);
    element.textContent = chip.text;
    $('stageStrip').appendChild(element);
  }

  function writeTerminal(line, stream) {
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

  function restartTicker() {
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
    if (!$('capacityAlert').hidden) drawPanel();
  }

  function stopStream() {
    if (state.source) {
      state.source.close();
      state.source = null;
    }
  }

  function follow(jobId) {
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
      if (state.source === source && $('runStateText').textContent === 'Reconnecting…') setRunState('running', 'Running');
    };
  }

  // Once the approved job has ended (paused, complete or stopped), its approval is no longer starting.
  function settleApprove() {
    const button = $('approve');
    if (button.textContent !== 'Starting…') return;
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
        state.autoContinue = null;
        openPanel({ pause: event.pause, usage: event.usage });
        startCapacityPoll();
        if (wasLive) notify('Vantle paused the job', continuityView(event.pause, event.usage, null).heading);
      } else if (event.status === 'complete') {
        setRunState('complete', 'Complete');
        stopCapacityPoll();
        hidePanel();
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

  async function approve() {
    const forecast = state.forecast;
    if (!forecast) return;
    const button = $('approve');
    button.disabled = true;
    button.textContent = 'Starting…';
    clearTerminal();
    setRunState('running', 'Running');
    state.runStart = state.lastActivity = Date.now();
    state.runEnd = null;
    restartTicker();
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
      button.disabled = false;
      button.textContent = 'Approve & run →';
    }
  }

  // ----- history and models

  async function loadHistory() {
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

  async function loadModels() {
    try {
      const view = modelsHtml(await api('/api/models'));
      $('catalogMeta').textContent = view.meta;
      $('modelList').innerHTML = view.cards;
    } catch (error) {
      $('modelList').innerHTML = `<p class="error-text">${escapeHtml(error.message)}</p>`;
    }
  }

  async function refreshModels() {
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

  // ----- the continuity panel

  function hidePanel() {
    $('capacityAlert').hidden = true;
    state.panelMessage = null;
    if (document.title !== 'Vantle') document.title = 'Vantle';
  }

  // Opens the panel for a pause, a usage snapshot, an optional message and an optional reserve.
  function openPanel({ pause, usage, reserve, message }) {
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
    if ($('capacityDetails').innerHTML !== view.details) $('capacityDetails').innerHTML = view.details;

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

  async function setAutoContinue() {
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

  async function checkCapacity() {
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

  async function copyHandoff() {
    const jobId = state.jobId;
    if (!jobId) return;
    const button = $('copyHandoff');
    const before = button.textContent;
    state.copying = true;
    button.disabled = true;
    button.textContent = 'Preparing…';
    try {
      const answer = await api(`/api/run/${enc(jobId)}/handoff`, { method: 'POST', body: '{}' });
      const handoff = answer.handoff || {};
      state.pause = Object.assign({}, state.pause || {}, { handoff });
      drawPanel();
      await copyText(String(handoff.prompt || ''));
      button.textContent = 'Copied for ChatGPT ✓';
      setTimeout(() => {
        if (button.textContent === 'Copied for ChatGPT ✓') button.textContent = 'Copy ChatGPT handoff';
      }, 1800);
    } catch (error) {
      button.textContent = before === 'Preparing…' ? 'Copy ChatGPT handoff' : before;
      state.panelMessage = error.message;
      $('capacityMessage').textContent = error.message;
    } finally {
      state.copying = false;
      button.disabled = false;
    }
  }

  async function continueJob() {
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

  async function resumeExisting() {
    const run = state.resumable;
    if (!run || !state.cwd) return;
    const button = $('resumeExisting');
    button.disabled = true;
    button.textContent = 'Resuming…';
    clearTerminal();
    setRunState('running', 'Resuming');
    state.runStart = state.lastActivity = Date.now();
    state.runEnd = null;
    restartTicker();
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

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
