// The page script's pure functions: number and time formats, the usage pill, line interpretation,
// the continuity panel's texts and the escaping of server text. Loaded by node without a browser.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const page = require(path.join(__dirname, '..', '..', 'ui', 'format.js'));

const NOW = Date.parse('2026-06-01T12:00:00.000Z');
const ahead = (ms) => new Date(NOW + ms).toISOString();
const MIN = 60000;

function table(name, fn, cases) {
  test(name, () => {
    for (const [input, expected] of cases) assert.equal(fn(input), expected, `${name}(${JSON.stringify(input)})`);
  });
}

table('credits', page.formatCredits, [
  [undefined, '—'],
  [null, '0.0'],
  ['12', '—'],
  [NaN, '—'],
  [0, '0.0'],
  [12.345, '12.3'],
  [99.94, '99.9'],
  [100, '100'],
  [150.5, '151'],
  [1234.4, '1234'],
]);

table('credit balance', page.formatBalance, [
  [undefined, 'available'],
  [null, 'available'],
  [5, '5.000'],
  ['0.5', '0.500'],
  ['12.5', '12.50'],
  [99.999, '100.00'],
  [250, '250.0'],
  ['lots', 'lots'],
]);

table('reset time', (v) => page.formatReset(v, NOW), [
  [null, 'reset time unavailable'],
  [undefined, 'reset time unavailable'],
  ['not a time', 'reset time unavailable'],
  [ahead(-1000), 'reset due now'],
  [ahead(30 * 1000), 'in ~1 min'],
  [ahead(59 * MIN), 'in ~59 min'],
  [ahead(59.5 * MIN), 'in ~1h 0m'],
  [ahead(90 * MIN), 'in ~1h 30m'],
  [ahead(1439 * MIN), 'in ~23h 59m'],
  [ahead(1440 * MIN), new Date(NOW + 1440 * MIN).toLocaleString()],
]);

table('age', page.formatAge, [
  [0, 'now'],
  [999, 'now'],
  [1000, '1s ago'],
  [59999, '59s ago'],
  [60000, '1m 0s ago'],
  [125000, '2m 5s ago'],
]);

table('elapsed', page.formatElapsed, [
  [0, '00:00'],
  [5400, '00:05'],
  [59 * MIN + 59000, '59:59'],
  [75 * MIN, '75:00'],
  [100 * 60 * MIN, '6000:00'],
]);

table('escaping', page.escapeHtml, [
  [`<img src=x onerror='a("b")'> & co`, '&lt;img src=x onerror=&#39;a(&quot;b&quot;)&#39;&gt; &amp; co'],
  [null, ''],
  [42, '42'],
]);

test('usage pill', () => {
  const win = (minutes, left) => ({ durationMinutes: minutes, remainingPercent: left });
  const snap = (windows, extra = {}) => ({
    windows,
    limitingWindow: windows.reduce((a, w) => (w.remainingPercent !== null && (!a || w.remainingPercent < a.remainingPercent) ? w : a), null),
    ...extra,
  });
  const cases = [
    [snap([win(300, 42.4), win(10080, 80.6)], { planType: 'plus' }), 'PLUS · 5h 42% · Week 81%', ''],
    [snap([win(300, 42.4), win(10080, 80.6)], { planType: 'unknown' }), '5h 42% · Week 81%', ''],
    [snap([win(296, null), win(10094, 50)]), '5h ? · Week 50%', ''],
    [snap([win(10080, 19.9)]), 'Week 20%', 'warn'],
    [snap([win(300, 20)]), '5h 20%', ''],
    [snap([win(300, 5.1)]), '5h 5%', 'warn'],
    [snap([win(300, 5)]), '5h 5%', 'danger'],
    [snap([win(60, 63)], { planType: 'pro' }), 'PRO · 63% remaining', ''],
    [snap([win(60, null)]), 'Capacity available', ''],
    [{ error: 'codex is not signed in', windows: [] }, 'Usage unavailable', ''],
    [null, 'Usage unavailable', ''],
  ];
  for (const [snapshot, text, tone] of cases) {
    assert.deepEqual(page.usagePill(snapshot), { text, tone }, JSON.stringify(snapshot));
  }
});

test('terminal lines set the read-outs and chips', () => {
  const cases = [
    ['[3/7] Build the API', { stage: 'Build the API' }],
    ['[Product 2/4 · step 3/9] Wire the checkout', { stage: 'Wire the checkout' }],
    ['   ↳ Verify checkout flow  ', { stage: '↳ Verify checkout flow' }],
    ['Scout → gpt-5.4-mini · low', { stage: 'Planning' }],
    [
      'Route → gpt-5.4 · high  routine tier, need 61',
      { route: 'gpt-5.4 · high', chip: { text: 'gpt-5.4 · high', tone: '' } },
    ],
    ['Route → gpt-5.4 · x_high', { route: 'gpt-5.4 · x_high', chip: { text: 'gpt-5.4 · x_high', tone: '' } }],
    ['Think harder → high', { chip: { text: 'Reasoning ↑', tone: 'accent' } }],
    ['Escalate model → gpt-5.5', { chip: { text: 'Model ↑', tone: 'accent' } }],
    ['↻ Verification repair 1/2', { chip: { text: 'Repair', tone: 'warn' } }],
    ['  Reverify route → gpt-5.4 · high', { chip: { text: 'Reverify', tone: 'success' } }],
    ['Complete · 12.345 credits', { chip: { text: 'Complete', tone: 'success' } }],
    ['[x] not a counter', {}],
    ['Plain output', {}],
  ];
  for (const [line, expected] of cases) assert.deepEqual(page.interpretLine(line), expected, line);
});

test('continuity panel texts by kind of pause', () => {
  const usage = (left, extra = {}) => ({
    provider: 'codex',
    available: left > 0,
    windows: [{ label: '5-hour', durationMinutes: 300, remainingPercent: left, resetsAt: ahead(90 * MIN) }],
    limitingWindow: { remainingPercent: left, resetsAt: ahead(90 * MIN) },
    ...extra,
  });
  const reserve = (shouldPause) => ({ state: shouldPause ? 'reserve' : 'ok', shouldPause, reservePercent: 5 });

  const evidence = page.continuityView({ reason: 'verification_evidence', message: 'No proof for check 2.' }, usage(3), null, NOW);
  assert.equal(evidence.kind, 'execution');
  assert.equal(evidence.documentTitle, 'Vantle paused — execution issue');
  assert.equal(evidence.heading, 'Vantle paused the job safely');
  assert.equal(evidence.message, 'No proof for check 2.');
  assert.equal(evidence.ready, true);
  assert.equal(evidence.continueText, 'Continue job →');

  const held = { reason: 'handoff_reserve', reserve: reserve(true) };
  const waiting = page.continuityView(held, usage(4), reserve(true), NOW);
  assert.equal(waiting.kind, 'reserve');
  assert.equal(waiting.documentTitle, 'Vantle paused — handoff reserve');
  assert.equal(waiting.heading, 'Vantle protected your final 5% of Codex capacity');
  assert.match(waiting.message, /^No new model turn will start inside the protected reserve\. .* Capacity is expected to reset in ~1h 30m\.$/);
  assert.equal(waiting.ready, false);
  assert.equal(waiting.continueText, 'Protected reserve active…');
  // A capacity check that finds the reserve clear outweighs the pause's own reserve record.
  assert.equal(page.continuityView(held, usage(60), reserve(false), NOW).ready, true);

  const limit = { reason: 'usage_limit', resetAt: null };
  const exhausted = page.continuityView(limit, usage(0), null, NOW);
  assert.equal(exhausted.documentTitle, 'Vantle paused — capacity exhausted');
  assert.equal(exhausted.heading, "You've hit your Codex usage limit");
  assert.equal(exhausted.message, 'Vantle preserved the job, repository state and provider thread. Capacity is expected to reset in ~1h 30m.');
  assert.equal(exhausted.continueText, 'Waiting for reset…');
  // The reset counts down as the panel is redrawn.
  assert.match(page.continuityView(limit, usage(0), null, NOW + 31 * MIN).message, /reset in ~59 min\.$/);

  const noWindows = { provider: 'other', available: false, windows: [] };
  const unknownReset = page.continuityView({ reason: 'usage_limit' }, noWindows, null, NOW);
  assert.equal(unknownReset.heading, "You've hit your Provider usage limit");
  assert.match(unknownReset.message, /Check again when your provider allowance resets\.$/);
  assert.match(unknownReset.details, /Provider did not expose usage windows\./);

  // A reserve known only from the status, without a percentage anywhere: 5.
  assert.equal(page.continuityView(null, usage(3), { state: 'reserve', shouldPause: true }, NOW).heading,
    'Vantle protected your final 5% of Codex capacity');
  // Unknown availability: the server's `ready` decides.
  const unknown = usage(50, { available: null });
  assert.equal(page.continuityView({ reason: 'usage_limit' }, unknown, reserve(false), NOW).ready, false);
  assert.equal(page.continuityView({ reason: 'usage_limit' }, unknown, reserve(false), NOW, true).ready, true);
  // Plan line with banked resets; server text in the details is escaped.
  const plan = page.continuityView({ reason: 'usage_limit' }, usage(0, { planType: '<b>plus</b>', resetCredits: 1 }), null, NOW);
  assert.match(plan.details, /Plan: &lt;b&gt;plus&lt;\/b&gt; · 1 banked reset</);
});

test('resume panel texts for paused and interrupted runs', () => {
  const run = (extra) => ({
    runId: 'r1',
    uiRunId: 'j1',
    completedProductStages: ['Setup'],
    nextIndex: 2,
    totalSteps: 3,
    nextStep: { name: 'verify-2', productStageName: 'Build API', action: 'verify' },
    ...extra,
  });
  const paused = page.resumableView(run({ status: 'paused' }));
  assert.equal(paused.restored, true);
  assert.equal(paused.title, 'Paused Vantle job restored');
  assert.equal(
    paused.meta,
    '1 product stage completed · next: Build API · execution step 3/3. Vantle will keep checking capacity; continue from the continuity panel when the provider is ready.',
  );
  const interrupted = page.resumableView(run({ status: 'running', completedProductStages: [], nextIndex: 7, nextStep: null }));
  assert.equal(interrupted.restored, false);
  assert.equal(interrupted.title, 'Interrupted Vantle run found');
  assert.equal(
    interrupted.meta,
    '0 product stages completed · next: next saved step · execution step 3/3. Resume only when no other Vantle process is actively driving this job.',
  );
  assert.match(page.resumableView(run({ status: 'running', totalSteps: 0 })).meta, /next: Build API\. Resume/);
});

test('forecast, history and models markup escape server text', () => {
  const html = page.forecastHtml({
    planned: [
      { productStageName: '<script>x</script>', action: 'edit', model: 'm', effort: 'low', estimatedCredits: 1.25 },
      { productStageName: 'Check', action: 'verify', internalVerification: true, model: 'm', effort: 'high', estimatedCredits: 120.4 },
    ],
    forecast: { expectedCredits: 17.73, lowCredits: 12.1, highCredits: 31.4, calibrationSamples: 1 },
    usage: { planType: 'unknown', windows: [], credits: { hasCredits: true, unlimited: false, balance: null }, resetCredits: 2 },
    capacityFit: { state: 'exhausted', score: null, label: 'Cannot start', coverage: 0 },
  }, NOW);
  assert.ok(!html.includes('<script>'));
  assert.match(html, /&lt;script&gt;x&lt;\/script&gt;/);
  assert.match(html, /<strong>17\.7<\/strong>/);
  assert.match(html, /12\.1–31\.4/);
  assert.match(html, /LOW confidence · cold estimate/);
  assert.match(html, /tone-danger/);
  assert.match(html, /<strong>—<\/strong><small>Cannot start<\/small>/);
  assert.match(html, /Your provider capacity/);
  assert.match(html, /Live from provider/);
  assert.match(html, /Purchased credits: available/);
  assert.match(html, /2 banked resets available/);
  assert.match(html, /2 execution steps/);
  assert.match(html, /class="plan-row verify"><span class="plan-kind">VERIFY/);
  assert.match(html, /~1\.3<\/span>/);
  assert.match(html, /~120<\/span>/);
  assert.match(html, /LOW forecast confidence\. 1 historical route sample\./);

  const history = page.historyHtml([
    { task: '<i>t</i>', at: null, status: 'paused', forecastCredits: null, credits: null, variancePercent: null, repairs: 0, route: [] },
    { task: 'Done', at: '2026-06-01T12:00:00.000Z', status: 'complete', forecastCredits: 17.7, credits: 15.2, variancePercent: -14.12, repairs: 1, route: ['a·low', 'b·high'] },
  ]);
  assert.match(history, /&lt;i&gt;t&lt;\/i&gt;/);
  for (const text of ['— forecast', '— actual', '— variance', '0 repairs', '17.7 forecast', '15.2 actual', '-14.1% variance', 'a·low → b·high']) {
    assert.ok(history.includes(text), text);
  }
  assert.match(page.historyHtml([]), /No Vantle jobs in this workspace yet\./);

  const models = page.modelsHtml({ source: 'bundled', version: null, providers: [{ id: 'claude', label: 'Claude <Code>', status: 'experimental', effortControl: false, models: {} }] });
  assert.equal(models.meta, 'bundled catalogue · unknown · updated unknown');
  assert.match(models.cards, /Claude &lt;Code&gt;/);
  assert.match(models.cards, /badge tone-warn">experimental/);
  assert.match(models.cards, /Model routing only; no independent effort control/);
});

test('the forecast accuracy chart places range, forecast and actual on one scale, oldest first', () => {
  const accuracy = { line: 'Forecast accuracy: actual within the likely range in 1 of 2 runs · median variance <+5.0%>' };
  const summaries = [
    { task: 'newest', variancePercent: 50, credits: 15, forecastCredits: 10, forecastLow: 8, forecastHigh: 12 },
    { task: 'no variance', variancePercent: null, credits: 3, forecastCredits: null },
    { task: 'oldest', variancePercent: -40, credits: 6, forecastCredits: 10, forecastLow: 5, forecastHigh: 20 },
  ];
  const html = page.accuracyHtml(accuracy, summaries);
  assert.match(html, /median variance &lt;\+5\.0%&gt;<\/p>/);
  // Scale: the top is 20 × 1.1 = 22 credits over the 104 drawable units between y 8 and y 112.
  const dots = [...html.matchAll(/<circle class="acc-actual( outside)?" cx="(\d+)" cy="([\d.]+)"/g)].map((m) => [m[2], m[3], Boolean(m[1])]);
  assert.deepEqual(dots, [
    ['12', (112 - (104 * 6) / 22).toFixed(1), false],  // oldest on the left, inside 5–20
    ['36', (112 - (104 * 15) / 22).toFixed(1), true],  // above 8–12
  ]);
  assert.equal((html.match(/<rect class="acc-range"/g) || []).length, 2);
  assert.equal((html.match(/<line class="acc-forecast"/g) || []).length, 2);
  assert.match(html, /role="img" aria-labelledby="accuracyTitle accuracyDesc"/);
  assert.match(html, /<desc id="accuracyDesc">2 runs, oldest first, in credits\. Run 1: likely range 5\.0–20\.0, forecast 10\.0, actual 6\.0 credits \(-40\.0%\)\. Run 2: likely range 8\.0–12\.0, forecast 10\.0, actual 15\.0 credits \(\+50\.0%\)\.<\/desc>/);
  assert.equal(page.accuracyHtml(null, summaries), '');

  const many = Array.from({ length: 25 }, (_, i) => ({ variancePercent: i, credits: 1 + i, forecastCredits: 1 }));
  assert.equal((page.accuracyHtml(accuracy, many).match(/<circle/g) || []).length, 20);
});

test('the automatic-continue note', () => {
  assert.equal(page.autoContinueNote(null, NOW), 'Off. Vantle keeps the job paused until you continue it.');
  assert.equal(page.autoContinueNote({ enabled: false }, NOW), 'Off. Vantle keeps the job paused until you continue it.');
  assert.equal(
    page.autoContinueNote({ enabled: true, maxWindows: 1, nextCheckAt: ahead(90 * MIN) }, NOW),
    'Next check in ~1h 30m · stops after 1 five-hour window without capacity. Works with this page closed.',
  );
  assert.match(page.autoContinueNote({ enabled: true, maxWindows: 3, nextCheckAt: ahead(-1000) }, NOW), /^Next check due now · stops after 3 five-hour windows /);
});
