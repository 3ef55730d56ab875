// The page's pure functions: what a usage snapshot, a line of job output, a pause, a forecast, the
// history and the catalogue read as. Nothing here touches the page, so node loads it for the tests.
import {
  escapeHtml,
  formatBalance,
  formatCredits,
  formatLocalTime,
  formatReset,
  hasPlan,
  isNumber,
  plural,
  timeOf,
  windowBarsHtml,
} from './basics.js';

// The shared formats are part of this module's face: the views and the tests import from here only.
export * from './basics.js';

const TIERS = ['cheap', 'routine', 'strong', 'max'];

// What one line of a job's output means for the live read-outs and the chip strip:
// {stage, route, chip: {text, tone}}, each present only when the line sets it.
export function interpretLine(line) {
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

export function resetTimeOf(pause, usage, reserve) {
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
export function continuityView(pause, usage, reserve, now = Date.now(), serverReady = false) {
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
export function forecastHtml(forecast, now = Date.now()) {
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
export function historyHtml(summaries) {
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
export function accuracyHtml(accuracy, summaries) {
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
export function autoContinueNote(choice, now = Date.now()) {
  if (!choice || choice.enabled !== true) return 'Off. Vantle keeps the job paused until you continue it.';
  const windows = isNumber(choice.maxWindows) ? choice.maxWindows : 3;
  const next = choice.nextCheckAt ? `Next check ${formatReset(choice.nextCheckAt, now).replace(/^reset /, '')}` : 'Checking';
  return `${next} · stops after ${plural(windows, 'five-hour window')} without capacity. Works with this page closed.`;
}

// The models view: the catalogue line and one card per provider.
export function modelsHtml(answer) {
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
export function resumableView(run) {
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
