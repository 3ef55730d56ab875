// The dashboard page in headless Chromium against the real dashboard (`vantle-ai ui --port 0`) with
// the fake Codex CLI: objective to forecast to completion, a reserve pause continued once usage
// recovers, saved jobs found again after a dashboard restart, the hand-off on the clipboard, the
// project finder, the theme and a narrow window. Screenshots of the main states land in
// build/screenshots (VANTLE_SCREENSHOTS moves them).
//
// Run directly with node (not `node --test`): exit code 77 means skipped, which only happens when
// VANTLE_SKIP_BROWSER=1 is set and Chromium or playwright-core is missing.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { Fixture, turns } = require('./dashboard_fixture');

const SOURCE = path.resolve(__dirname, '..', '..');
const BUILD = process.env.VANTLE_BUILD_DIR || path.join(SOURCE, 'build');
const SHOTS = process.env.VANTLE_SCREENSHOTS || path.join(BUILD, 'screenshots');
const TOOLS = process.env.VANTLE_BROWSER_TOOLS || path.join(BUILD, 'browser-tools', 'node_modules');
const LONG = 120000;

function findChromium() {
  const candidates = [process.env.VANTLE_CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser'];
  return candidates.find((c) => c && fs.existsSync(c)) || null;
}

const chromiumPath = findChromium();
let playwright = null;
try {
  playwright = require(path.join(TOOLS, 'playwright-core'));
} catch (e) {
  playwright = null;
}
if (!chromiumPath || !playwright) {
  const missing = !chromiumPath ? 'chromium (Debian package, scripts/install-deps.sh)' : `playwright-core in ${TOOLS} (scripts/install-browser-tools.sh)`;
  if (process.env.VANTLE_SKIP_BROWSER === '1') {
    console.log(`skipped: ${missing} is missing and VANTLE_SKIP_BROWSER=1`);
    process.exit(77);
  }
  console.error(`page tests need ${missing}; set VANTLE_SKIP_BROWSER=1 to skip them`);
  process.exit(1);
}

const fixture = new Fixture();
let browser;
let context;
let server;
let page;

// ---- helpers

async function until(p, what, fn, arg, timeout = LONG) {
  try {
    await p.waitForFunction(fn, arg, { timeout, polling: 100 });
  } catch (e) {
    const snapshot = await p
      .evaluate(() => ({
        runState: document.getElementById('runStateText').textContent,
        terminal: document.getElementById('terminal').textContent.slice(-2000),
        forecast: document.getElementById('forecastContent').textContent.slice(0, 500),
        notice: document.getElementById('projectNotice').textContent,
        panel: document.getElementById('capacityAlert').textContent,
      }))
      .catch(() => ({}));
    throw new Error(`timed out waiting for ${what}\n${JSON.stringify(snapshot, null, 2)}\n${server ? server.output() : ''}`);
  }
}
const text = (p, id) => p.evaluate((i) => document.getElementById(i).textContent, id);
const shown = (p, id) => p.evaluate((i) => !document.getElementById(i).hidden, id);
function untilText(p, id, expected, timeout) {
  return until(p, `#${id} to read "${expected}"`, ([i, t]) => document.getElementById(i).textContent === t, [id, expected], timeout);
}
function untilShown(p, id, timeout) {
  return until(p, `#${id} to be shown`, (i) => !document.getElementById(i).hidden, id, timeout);
}
async function shot(p, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await p.evaluate(() => window.scrollTo(0, 0));
  await p.screenshot({ path: path.join(SHOTS, `${name}.png`), fullPage: true });
}
async function openPage(url) {
  const p = await context.newPage();
  p.on('pageerror', (e) => console.error(`page error: ${e.message}`));
  await p.goto(url);
  await until(p, 'the status', () => document.getElementById('statusPill').textContent.startsWith('Ready · '), null);
  return p;
}
// Picks a folder through the finder's search and waits until it is the selected project.
async function useProject(p, name, folder) {
  await p.click('#findProject');
  await p.fill('#projectSearch', name);
  await p.press('#projectSearch', 'Enter');
  await until(p, `a search result for ${name}`, (f) => !!document.querySelector(`#finderResults [data-use="${CSS.escape(f)}"]`), folder);
  await p.click(`#finderResults [data-use="${folder}"]`);
  await until(p, `${folder} selected`, (f) => document.getElementById('cwd').value === f, folder);
}
// Waits until the fake Codex CLI has started more turns than `before`.
async function untilTurnStarted(before, what) {
  const deadline = Date.now() + LONG;
  while (fixture.turnsStarted() <= before) {
    assert.ok(Date.now() < deadline, what);
    await new Promise((r) => setTimeout(r, 100));
  }
}
async function analyse(p, objective) {
  await p.fill('#task', objective);
  await p.click('#analyse');
  await untilText(p, 'forecastState', 'Ready for approval');
}

// ---- the story

test.before(async () => {
  browser = await playwright.chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] });
  context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  // The automatic continue checks half a second after a reset, then every half second.
  fixture.extraEnv = { TRELVO_RESUME_WAIT_MARGIN_SECONDS: '0.5', TRELVO_RESUME_POLL_SECONDS: '0.5' };
  server = await fixture.startDashboard(fixture.work);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
});

test.after(async () => {
  if (browser) await browser.close();
  await fixture.close();
});

test('the page starts light with no project, and a blank objective does nothing', async () => {
  page = await openPage(server.url);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  assert.equal(await page.title(), 'Vantle');
  assert.equal(await text(page, 'version'), 'v0.8.0');
  await untilText(page, 'usagePill', 'PLUS · 5h 80% · Week 90%');
  assert.match(await text(page, 'selectedContext'), /No project selected/);
  assert.equal(await text(page, 'runStateText'), 'Idle');
  assert.equal(await text(page, 'terminal'), 'Vantle is ready.');
  const providers = await page.$$eval('#provider option', (o) => o.map((x) => x.value));
  assert.ok(providers.includes('codex'), providers.join());

  const forecasts = [];
  page.on('request', (r) => r.url().includes('/api/objective/forecast') && forecasts.push(r.url()));
  await page.fill('#task', '   \n  ');
  await page.click('#analyse');
  await page.waitForTimeout(500);
  assert.equal(forecasts.length, 0);
  assert.equal(await shown(page, 'forecastPanel'), false);
  assert.equal(await text(page, 'analyse'), 'Analyse job →');
});

test('the theme toggles and is remembered across reloads', async () => {
  await page.click('#themeToggle');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  assert.equal(await page.evaluate(() => localStorage.getItem('vantle-theme')), 'dark');
  await page.reload();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  await until(page, 'the status', () => document.getElementById('statusPill').textContent.startsWith('Ready · '), null);
  await shot(page, '05-dark-theme');
  await page.click('#themeToggle');
  assert.equal(await page.evaluate(() => localStorage.getItem('vantle-theme')), 'light');
});

test('a missing provider CLI shows the set-up card until Check again finds it', async () => {
  const away = `${fixture.codex}.away`;
  fs.renameSync(fixture.codex, away);
  try {
    await page.reload();
    await untilShown(page, 'setupCard');
    assert.equal(await text(page, 'setupTitle'), 'Install the OpenAI Codex CLI');
    assert.equal(
      await text(page, 'setupMessage'),
      `OpenAI Codex CLI is not installed or not on PATH (looked for ${fixture.codex}). Install it with ` +
        'npm install -g @openai/codex (needs Node.js 20 or newer), sign in with codex login, then run vantle-ai doctor.',
    );
    assert.deepEqual(await page.$$eval('#setupMessage code', (c) => c.map((x) => x.textContent)), [
      fixture.codex,
      'npm install -g @openai/codex',
      'codex login',
      'vantle-ai doctor',
    ]);
    await untilText(page, 'statusPill', 'Install OpenAI Codex CLI');
    assert.equal(await page.getAttribute('#setupDoctor', 'href'), '/api/doctor?provider=codex');
    const report = await (await page.request.get(`${server.url}/api/doctor?provider=codex`)).text();
    assert.match(report, /✗ Codex CLI: OpenAI Codex CLI is not installed or not on PATH/);
    await shot(page, '09-setup-card');
  } finally {
    fs.renameSync(away, fixture.codex);
  }
  await page.click('#setupCheck');
  await until(page, 'the card gone', () => document.getElementById('setupCard').hidden, null);
  await until(page, 'the status', () => document.getElementById('statusPill').textContent.startsWith('Ready · '), null);
});

test('the finder lists roots, browses, searches and prepares the chosen folder', async () => {
  const shop = fixture.repo('shop');
  fs.mkdirSync(path.join(fixture.work, 'notes', 'drafts'), { recursive: true });
  fs.writeFileSync(path.join(fixture.work, 'notes', 'todo.txt'), 'milk\n');

  await page.click('#findProject');
  await untilShown(page, 'projectFinder');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'projectSearch');
  // The first root (the dashboard's folder) is browsed at once.
  await until(page, 'the first root browsed', () => document.querySelectorAll('#finderResults .folder-row').length === 2, null);
  const roots = await page.$$eval('#finderRoots button', (b) => b.map((x) => x.textContent));
  assert.deepEqual(roots, ['work', 'Home']);
  assert.equal(await text(page, 'browsePath'), fixture.work);
  const rows = await page.$$eval('#finderResults .folder-row', (r) => r.map((x) => x.querySelector('.folder-open').textContent));
  assert.deepEqual(rows, ['shopLooks like a project', 'notesFolder']);
  await shot(page, '07-finder');

  // Into a folder and back up.
  await page.click(`#finderResults [data-browse="${path.join(fixture.work, 'notes')}"]`);
  await untilText(page, 'browsePath', path.join(fixture.work, 'notes'));
  assert.match(await text(page, 'finderResults'), /drafts/);
  await page.click('#browseUp');
  await untilText(page, 'browsePath', fixture.work);

  // Escape closes the dialog; Tab stays inside it while it is open.
  await page.keyboard.press('Escape');
  assert.equal(await shown(page, 'projectFinder'), false);
  await page.click('#findProject');
  await untilShown(page, 'projectFinder');
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press('Tab');
    assert.ok(await page.evaluate(() => document.getElementById('projectFinder').contains(document.activeElement)), `tab ${i}`);
  }
  await page.click('#closeFinder');
  assert.equal(await shown(page, 'projectFinder'), false);

  // A plain folder gets a Git baseline; a search result is used as the project.
  await page.click('#findProject');
  await until(page, 'notes listed', (f) => !!document.querySelector(`#finderResults [data-use="${CSS.escape(f)}"]`), path.join(fixture.work, 'notes'));
  await page.click(`#finderResults [data-use="${path.join(fixture.work, 'notes')}"]`);
  await until(page, 'notes prepared', () => document.getElementById('projectNotice').textContent.startsWith('Downloaded folder prepared.'), null);
  assert.match(await text(page, 'projectNotice'), /Created local Git baseline from 1 file\(s\)\. Vantle metadata stays local\./);
  assert.equal(await shown(page, 'projectFinder'), false);

  await useProject(page, 'shop', shop);
  assert.equal(await text(page, 'projectNotice'), 'Project ready.Vantle metadata stays local.');
  assert.match(await text(page, 'selectedContext'), new RegExp(`${shop}.*Git project ready · Python`));
  assert.equal(await page.$eval('#clearProject', (b) => b.classList.contains('active')), false);
  await untilText(page, 'browsePath', 'Search: shop');
});

test('an objective is analysed, approved and followed to completion', async () => {
  const shop = path.join(fixture.work, 'shop');
  fixture.script([
    turns.scout([turns.stage('Inspect', 'read'), turns.stage('Summarise', 'read')]),
    turns.step('Inspected the module', { sleepMs: 4000 }),
    turns.step('Summarised the findings'),
  ]);
  await analyse(page, 'Tidy up the greeting module');
  const tiles = await page.$$eval('#forecastContent .tile', (t) => t.map((x) => x.querySelector('.tile-label').textContent));
  assert.deepEqual(tiles, ['Expected spend', 'Likely range', 'Capacity fit']);
  const fit = await page.$eval('#forecastContent .tile.fit', (t) => ({ state: t.dataset.fit, cls: t.className }));
  const tone = { good: 'tone-success', exhausted: 'tone-danger' }[fit.state] || 'tone-warn';
  assert.ok(fit.cls.includes(tone), JSON.stringify(fit));
  const plan = await page.$$eval('#forecastContent .plan-row', (r) => r.map((x) => x.querySelector('.plan-name').textContent));
  assert.deepEqual(plan, ['Inspect', 'Summarise']);
  assert.match(await text(page, 'forecastContent'), /Your plus capacity.*5-hour80% remaining/s);
  assert.equal(await text(page, 'approve'), 'Approve & run →');
  assert.match(await text(page, 'runWorkspace'), new RegExp(`Project ${shop} Existing project`));
  await shot(page, '01-forecast');

  await page.click('#approve');
  assert.equal(await page.$eval('#approve', (b) => b.disabled), true);
  assert.equal(await text(page, 'approve'), 'Starting…');
  await until(page, 'the first step to start', () => document.getElementById('terminal').textContent.includes('Inspect'), null);
  assert.ok((await text(page, 'terminal')).startsWith(`Objective approved → ${shop}\n`));
  assert.ok(['Running', 'Waiting for provider…'].includes(await text(page, 'runStateText')));
  await until(page, 'a route chip', () => document.querySelectorAll('#stageStrip .chip').length > 0, null);
  await shot(page, '02-running');

  await untilText(page, 'runStateText', 'Complete');
  assert.equal(await text(page, 'currentStage'), 'Summarise');
  assert.notEqual(await text(page, 'currentRoute'), '—');
  assert.match(await text(page, 'terminal'), /Complete · 2\/2 product stages/);
  const chips = await page.$$eval('#stageStrip .chip', (c) => c.map((x) => x.textContent));
  assert.equal(chips[chips.length - 1], 'Complete', chips.join());
  // The approval is over once the job ended: the button no longer reads as starting.
  assert.equal(await text(page, 'approve'), 'Approved');
  assert.equal(await page.$eval('#approve', (b) => b.disabled), true);
  assert.equal(await shown(page, 'capacityAlert'), false);
  await shot(page, '03-complete');

  await page.click('.nav-button[data-view="historyView"]');
  await untilText(page, 'pageTitle', 'Job history');
  await until(page, 'the history card', () => document.querySelectorAll('#historyList .history-card').length === 1, null);
  assert.match(await text(page, 'historyList'), /Tidy up the greeting module.* · complete/s);
  await page.click('.nav-button[data-view="modelsView"]');
  await until(page, 'the model cards', () => document.querySelectorAll('#modelList .model-card').length > 0, null);
  assert.match(await text(page, 'catalogMeta'), /catalogue · .* · updated /);
  await page.click('.nav-button[data-view="runView"]');
  await untilText(page, 'pageTitle', 'Where are we going?');
});

// Three steps; the first step's turn leaves the provider inside the 5% reserve, so the run pauses
// before the second; once capacity recovers, continue runs the last two steps to the end.
function reserveScript() {
  const low = { writeFiles: { [fixture.usageFile]: JSON.stringify(fixture.usageDocument(3)) } };
  fixture.script([
    turns.scout([turns.stage('Inspect', 'read'), turns.stage('Summarise', 'read'), turns.stage('Report', 'read')]),
    turns.step('Inspected the module', low),
    turns.step('Summarised the findings'),
    turns.step('Reported'),
  ]);
}

test('a reserve pause opens the continuity panel; continue waits for capacity and then completes', async () => {
  reserveScript();
  await analyse(page, 'Summarise the greeting module');
  await page.click('#approve');
  await untilShown(page, 'capacityAlert');
  await untilText(page, 'runStateText', 'Handoff reserve');
  assert.equal(await text(page, 'capacityTitle'), 'Vantle protected your final 5% of Codex capacity');
  assert.match(await text(page, 'capacityMessage'), /^No new model turn will start inside the protected reserve\..*Capacity is expected to reset in ~1h (29|30)m\.$/);
  assert.equal(await page.title(), 'Vantle paused — handoff reserve');
  assert.equal(await page.$eval('#continueJob', (b) => b.disabled), true);
  assert.equal(await text(page, 'continueJob'), 'Protected reserve active…');
  assert.match(await text(page, 'capacityDetails'), /5-hour3% remaining/);
  assert.match(await text(page, 'handoffLocation'), /ChatGPT handoff ready.*HANDOFF\.md/s);
  await untilText(page, 'usagePill', 'PLUS · 5h 3% · Week 90%');
  assert.equal(await page.$eval('#usagePill', (p) => p.classList.contains('tone-danger')), true);
  await shot(page, '04-paused-panel');

  // The 30-second capacity poll notices the recovery on its own.
  fixture.usage(80);
  await untilText(page, 'continueJob', 'Continue job →', 90000);
  assert.equal(await page.$eval('#continueJob', (b) => b.disabled), false);
  assert.equal(await text(page, 'runStateText'), 'Ready to continue');
  assert.equal(await page.title(), 'Vantle — capacity restored');

  // Capacity gone again before the click: the server refuses, and its reason is shown in the panel.
  fixture.usage(3);
  const [refusal] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/continue')),
    page.click('#continueJob'),
  ]);
  assert.equal(refusal.status(), 409);
  const reason = (await refusal.json()).error;
  assert.ok(reason, 'the refusal names its reason');
  await untilText(page, 'capacityMessage', reason, 10000);
  fixture.usage(80);
  await page.click('#refreshCapacity');
  await untilText(page, 'continueJob', 'Continue job →', 30000);

  await page.click('#continueJob');
  await untilText(page, 'runStateText', 'Complete');
  assert.equal(await shown(page, 'capacityAlert'), false);
  assert.equal(await page.title(), 'Vantle');
  const terminal = await text(page, 'terminal');
  assert.match(terminal, /Capacity available → continuing the preserved job\./);
  assert.match(terminal, /Complete · 3\/3 product stages/);
});

test('a dashboard restart finds the paused job and an interrupted run again', async () => {
  const shop = path.join(fixture.work, 'shop');
  // A paused run in shop, left by the page.
  reserveScript();
  fixture.usage(80);
  await analyse(page, 'Inspect the greeting module');
  await page.click('#approve');
  await untilText(page, 'runStateText', 'Handoff reserve');
  const paused = fixture.runStates(shop).find((s) => s.status === 'paused');
  assert.ok(paused, 'a paused run state');

  // An interrupted run in api: its approve process is killed in the middle of a turn.
  const api = fixture.repo('api');
  fixture.usage(80);
  fixture.script([
    turns.scout([turns.stage('Inspect', 'read'), turns.stage('Summarise', 'read')]),
    turns.step('never finishes', { sleepMs: 120000 }),
    turns.step('Inspected the module'),
    turns.step('Summarised the findings'),
  ]);
  fixture.cli(['forecast', '--cwd', api, 'Document the API'], api);
  const runId = fixture.runStates(api)[0].runId;
  const { spawn } = require('node:child_process');
  const approve = spawn(fixture.binary, ['approve', '--cwd', api, '--run-id', runId], {
    cwd: api,
    env: fixture.env(),
    stdio: 'ignore',
    detached: true,
  });
  // Killed once its first step's turn has started (the run state then says "running").
  const deadline = Date.now() + LONG;
  while (!(fixture.turnsStarted() >= 2 && fixture.runStates(api).some((s) => s.status === 'running'))) {
    assert.ok(Date.now() < deadline, 'the approved run never ran');
    await new Promise((r) => setTimeout(r, 200));
  }
  process.kill(-approve.pid, 'SIGKILL');
  fixture.killFakeCodex();

  await page.close();
  await fixture.stopDashboard(server);
  server = await fixture.startDashboard(shop);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });

  page = await openPage(server.url);
  await untilShown(page, 'resumePanel');
  await untilText(page, 'resumeTitle', 'Paused Vantle job restored');
  assert.equal(await shown(page, 'resumeExisting'), false);
  const next = paused.nextIndex === 1 ? 'Summarise' : 'Report';
  const meta = paused.nextIndex === 1 ? '1 product stage completed · next: Summarise · execution step 2/3' : '2 product stages completed · next: Report · execution step 3/3';
  assert.equal(await text(page, 'resumeMeta'), `${meta}. Vantle will keep checking capacity; continue from the continuity panel when the provider is ready.`);
  await untilShown(page, 'capacityAlert');
  await until(page, 'the restored line', (id) => document.getElementById('terminal').textContent.includes(`Saved Vantle job restored → ${id}`), paused.runId);
  assert.equal(await text(page, 'currentStage'), next);
  assert.equal(await text(page, 'currentRoute'), 'Paused');
  await shot(page, '06-restored-paused-job');

  // The hand-off is written anew and its prompt lands on the clipboard.
  const answer = page.waitForResponse((r) => r.url().endsWith('/handoff'));
  await page.click('#copyHandoff');
  const { handoff } = await (await answer).json();
  await untilText(page, 'copyHandoff', 'Copied for ChatGPT ✓');
  const clipboard = await page.evaluate(() => navigator.clipboard.readText());
  assert.ok(handoff.prompt.length > 0);
  assert.equal(clipboard, handoff.prompt);
  assert.equal(handoff.path, path.join(shop, '.trelvo', 'HANDOFF.md'));
  assert.ok(fs.existsSync(handoff.path));
  assert.match(await text(page, 'handoffLocation'), new RegExp(`${path.join(shop, '.trelvo', 'HANDOFF.md')}Project files: ${shop}`));
  await untilText(page, 'copyHandoff', 'Copy ChatGPT handoff', 10000);

  // The interrupted run of another folder is offered for resume and runs to completion.
  await useProject(page, 'api', api);
  await untilText(page, 'resumeTitle', 'Interrupted Vantle run found');
  assert.equal(await shown(page, 'resumeExisting'), true);
  assert.match(await text(page, 'resumeMeta'), /^0 product stages completed · next: Inspect · execution step 1\/2\. Resume only when/);
  await page.click('#resumeExisting');
  assert.equal(await text(page, 'resumeExisting'), 'Resuming…');
  await untilText(page, 'runStateText', 'Complete');
  const terminal = await text(page, 'terminal');
  assert.ok(terminal.startsWith(`Objective approved → ${api}\nContinuing saved Vantle job → ${runId}\n`), terminal);
  assert.equal(await shown(page, 'resumePanel'), false);
});

// Records every notification the page shows (the browser's own is still created).
async function recordNotifications(p) {
  await p.evaluate(() => {
    const Real = window.Notification;
    window.__notes = [];
    function Recorded(title, options) {
      window.__notes.push({ title, body: options && options.body });
      return new Real(title, options);
    }
    Recorded.requestPermission = (...args) => Real.requestPermission(...args);
    Object.defineProperty(Recorded, 'permission', { get: () => Real.permission });
    window.Notification = Recorded;
  });
}

async function narrowShots(p, name) {
  await p.setViewportSize({ width: 390, height: 844 });
  assert.equal(await p.evaluate(() => document.documentElement.scrollWidth), 390, name);
  await shot(p, `${name}-390px-light`);
  await p.click('#themeToggle');
  await shot(p, `${name}-390px-dark`);
  await p.click('#themeToggle');
  await p.setViewportSize({ width: 1280, height: 900 });
}

test('unattended: the bell notifies, the switch continues a capacity pause, history shows forecast accuracy', async () => {
  // The api project of the restart test stays selected: its resumed run is the first with a variance.
  const api = path.join(fixture.work, 'api');
  assert.equal(await page.$eval('#cwd', (e) => e.value), api);
  await context.grantPermissions(['notifications', 'clipboard-read', 'clipboard-write'], { origin: server.url });
  await recordNotifications(page);

  // The bell: off by default; on once the browser grants permission, and remembered.
  assert.equal(await page.$eval('#notifyToggle', (b) => b.getAttribute('aria-pressed')), 'false');
  await page.click('#notifyToggle');
  await until(page, 'the bell on', () => document.getElementById('notifyToggle').getAttribute('aria-pressed') === 'true', null);
  assert.equal(await page.evaluate(() => localStorage.getItem('vantle-notifications')), 'on');

  // A reserve pause whose window resets in 25 seconds.
  const low = { writeFiles: { [fixture.usageFile]: JSON.stringify(fixture.usageDocument(3, 25)) } };
  fixture.usage(80);
  fixture.script([
    turns.scout([turns.stage('Inspect', 'read'), turns.stage('Summarise', 'read')]),
    turns.step('Inspected the module', low),
    turns.step('Summarised the findings'),
  ]);
  await analyse(page, 'Check the greeting module unattended');
  await page.click('#approve');
  await untilText(page, 'runStateText', 'Handoff reserve');
  await untilShown(page, 'autoContinueRow');
  await until(page, 'the paused notification', () => (window.__notes || []).some((n) => n.title === 'Vantle paused the job'), null);
  assert.deepEqual(await page.evaluate(() => window.__notes), [{ title: 'Vantle paused the job', body: 'Vantle protected your final 5% of Codex capacity' }]);
  assert.equal(await page.$eval('#autoContinue', (b) => b.checked), false);
  assert.match(await text(page, 'autoContinueNote'), /^Off\./);

  // The switch: the server stores the choice in the run and shows when it checks next.
  await page.click('#autoContinueRow .switch-label');
  await until(page, 'the switch on', () => document.getElementById('autoContinueNote').textContent.startsWith('Next check'), null);
  assert.equal(await page.$eval('#autoContinue', (b) => b.checked), true);
  assert.match(await text(page, 'autoContinueNote'), /^Next check (in ~1 min|due now) · stops after 3 five-hour windows without capacity\. Works with this page closed\.$/);
  const run = fixture.runStates(api).find((s) => s.status === 'paused' && s.autoContinue);
  assert.ok(run, 'the choice is in the run state');
  assert.equal(run.autoContinue.enabled, true);
  await shot(page, '09-auto-continue');
  await narrowShots(page, '09-auto-continue');

  // Capacity returns after the reset: the server continues the job by itself; the page follows it.
  fixture.usage(80);
  const deadline = Date.now() + LONG;
  while (!fixture.runStates(api).some((s) => s.runId === run.runId && s.status === 'complete')) {
    assert.ok(Date.now() < deadline, 'the server never continued the job');
    await new Promise((r) => setTimeout(r, 200));
  }
  await page.click('#refreshCapacity');  // what the 30-second poll does
  await untilText(page, 'runStateText', 'Complete');
  assert.equal(await shown(page, 'capacityAlert'), false);
  assert.match(await text(page, 'terminal'), /Capacity available → continuing the preserved job\.\n/);
  await until(page, 'the complete notification', () => window.__notes.some((n) => n.title === 'Vantle job complete'), null);

  // History: the accuracy line and the chart of the runs with a variance.
  await page.click('.nav-button[data-view="historyView"]');
  await until(page, 'the accuracy line', () => !!document.getElementById('accuracyLine'), null);
  const line = await text(page, 'accuracyLine');
  assert.match(line, /^Forecast accuracy: actual within the likely range in \d+ of 2 runs · median variance [+-]\d+\.\d%$/);
  const chart = await page.$eval('.accuracy-chart', (svg) => ({
    role: svg.getAttribute('role'),
    dots: svg.querySelectorAll('circle').length,
    bars: svg.querySelectorAll('rect').length,
    ticks: svg.querySelectorAll('line.acc-forecast').length,
    desc: svg.querySelector('desc').textContent,
  }));
  assert.equal(chart.role, 'img');
  assert.deepEqual([chart.dots, chart.bars, chart.ticks], [2, 2, 2]);
  assert.match(chart.desc, /^2 runs, oldest first, in credits\. Run 1: likely range /);
  await shot(page, '10-history-accuracy');
  await narrowShots(page, '10-history-accuracy');
  await page.click('.nav-button[data-view="runView"]');

  // Turned off, the bell stays off after a reload.
  await page.click('#notifyToggle');
  assert.equal(await page.$eval('#notifyToggle', (b) => b.getAttribute('aria-pressed')), 'false');
  await page.reload();
  await until(page, 'the status', () => document.getElementById('statusPill').textContent.startsWith('Ready · '), null);
  assert.equal(await page.$eval('#notifyToggle', (b) => b.getAttribute('aria-pressed')), 'false');
});

test('a 400 px wide window stacks everything in one column', async () => {
  await page.setViewportSize({ width: 400, height: 900 });
  const layout = await page.evaluate(() => ({
    scrollWidth: document.documentElement.scrollWidth,
    foot: getComputedStyle(document.querySelector('.sidebar-foot')).display,
    columns: getComputedStyle(document.querySelector('.shell')).gridTemplateColumns.split(' ').length,
    sticky: getComputedStyle(document.querySelector('.sidebar')).position,
  }));
  assert.deepEqual(layout, { scrollWidth: 400, foot: 'none', columns: 1, sticky: 'sticky' });
  await shot(page, '08-narrow-400px');
  await page.setViewportSize({ width: 1280, height: 900 });
});

test('a page of another site can neither make the dashboard act through an image nor frame it', async () => {
  // A downloaded project the dashboard has never seen: a status request for it would add `.trelvo/`
  // to its exclude file (and run its Git).
  const downloaded = fixture.repo('downloaded');
  const exclude = path.join(downloaded, '.git', 'info', 'exclude');
  const before = fs.readFileSync(exclude, 'utf8');
  const target = `${server.url}/api/status?cwd=${encodeURIComponent(downloaded)}`;
  const html = `<img src="${target}"><iframe src="${server.url}/"></iframe>`;
  // Another address of this machine (another site), then another port of the dashboard's own
  // address (the same site, another origin).
  for (const host of ['127.0.0.2', '127.0.0.1']) {
    const other = http.createServer((req, res) => {
      res.setHeader('content-type', 'text/html; charset=utf-8');
      res.end(html);
    });
    await new Promise((resolve) => other.listen(0, host, resolve));
    const p = await context.newPage();
    try {
      // The browser sends the image request (its answer, refused or blocked, is not the page's to read).
      const sent = new Promise((resolve) => {
        const seen = (r) => r.url().startsWith(`${server.url}/api/status`) && resolve(r);
        p.on('requestfinished', seen);
        p.on('requestfailed', seen);
      });
      await p.goto(`http://${host}:${other.address().port}/`);
      const request = await sent;
      const response = await request.response();
      if (response) assert.equal(response.status(), 403, host);
      // The framed dashboard never shows (the page's load waited for the frame): the browser refused it.
      const framed = p.frames().find((f) => f !== p.mainFrame());
      assert.ok(!framed || !(await framed.$('#statusPill').catch(() => null)), 'the dashboard was framed');
    } finally {
      await p.close();
      await new Promise((resolve) => other.close(resolve));
    }
  }
  assert.equal(fs.readFileSync(exclude, 'utf8'), before);
});

test('Stop pauses the followed job with its hand-off; a job another process drives is named, not offered', async () => {
  const folder = fixture.repo('stopping');
  fixture.usage(80);
  fixture.script([
    turns.scout([turns.stage('Inspect', 'read'), turns.stage('Summarise', 'read')]),
    turns.step('never finishes', { sleepMs: 120000 }),
    turns.step('still going', { sleepMs: 120000 }),
  ]);
  await useProject(page, 'stopping', folder);
  await analyse(page, 'Inspect the stopping module');
  const before = fixture.turnsStarted();
  await page.click('#approve');
  await untilTurnStarted(before, 'the job never ran');
  await untilShown(page, 'stopJob');
  assert.equal(await text(page, 'stopJob'), 'Stop');
  await shot(page, '11-stop-offered');

  let question = '';
  page.once('dialog', (dialog) => {
    question = dialog.message();
    dialog.accept();
  });
  await page.click('#stopJob');
  await untilText(page, 'runStateText', 'Paused');
  assert.equal(question, 'Stop this job? Vantle ends the agent, saves the run as paused with a continuation handoff, and you can continue it later.');
  assert.equal(await shown(page, 'stopJob'), false);
  await untilShown(page, 'capacityAlert');
  assert.equal(await text(page, 'capacityTitle'), 'Vantle paused the job safely');
  assert.equal(await text(page, 'capacityMessage'), 'Stopped by the user.');
  assert.match(await text(page, 'terminal'), /⏸ Stopped by the user/);
  const [saved] = fixture.runStates(folder);
  assert.equal(saved.status, 'paused');
  assert.equal(saved.pause.reason, 'user_stop');
  assert.ok(fs.existsSync(path.join(folder, '.trelvo', 'HANDOFF.md')), 'the hand-off is written');
  await shot(page, '12-stopped');

  // The command line continues the run in a terminal of its own: the page names that process and
  // offers no resume it would refuse.
  const { spawn } = require('node:child_process');
  const started = fixture.turnsStarted();
  const resume = spawn(fixture.binary, ['resume', '--cwd', folder, '--run-id', saved.runId], {
    cwd: folder,
    env: fixture.env(),
    stdio: 'ignore',
  });
  const exited = new Promise((resolve) => resume.once('exit', (code) => resolve(code)));
  await untilTurnStarted(started, 'the resume never ran');
  await page.reload();
  await useProject(page, 'stopping', folder);
  await untilText(page, 'resumeTitle', 'Vantle job running in another process');
  assert.equal(await shown(page, 'resumeExisting'), false);
  assert.match(await text(page, 'resumeMeta'), /Another Vantle process is driving this job right now/);
  await shot(page, '13-driven-elsewhere');

  // Ctrl-C in that terminal pauses it the same way (exit code 128 + SIGINT).
  resume.kill('SIGINT');
  assert.equal(await exited, 130);
  assert.equal(fixture.runStates(folder)[0].status, 'paused');
});

test('Quit Vantle asks first while a job runs, then ends the dashboard', async () => {
  // The tab shows the Vantle icon.
  const icon = await page.evaluate(async () => {
    const response = await fetch(document.querySelector('link[rel="icon"]').href);
    return { type: response.headers.get('content-type'), body: await response.text() };
  });
  assert.equal(icon.type, 'image/svg+xml');
  assert.equal(icon.body, fs.readFileSync(path.join(SOURCE, 'ui', 'vantle-icon.svg'), 'utf8'));

  const folder = fixture.repo('quitting');
  fixture.usage(80);
  fixture.script([turns.scout([turns.stage('Inspect', 'read')]), turns.step('never finishes', { sleepMs: 120000 })]);
  await useProject(page, 'quitting', folder);
  await analyse(page, 'Inspect the quitting module');
  const before = fixture.turnsStarted();
  await page.click('#approve');
  await untilTurnStarted(before, 'the job never ran');

  // Declined: the dashboard and its job go on.
  let question = '';
  page.once('dialog', (dialog) => {
    question = dialog.message();
    dialog.dismiss();
  });
  await page.click('#quitVantle');
  await until(page, 'the quit control back', () => !document.getElementById('quitVantle').disabled, null);
  assert.equal(question, 'A job is still running. Quitting Vantle stops it the way Ctrl-C does. Quit anyway?');
  assert.equal(await shown(page, 'stoppedBanner'), false);
  assert.equal((await fetch(`${server.url}/api/status`)).status, 200);

  // Accepted: the dashboard ends, and its record with it.
  const exited = new Promise((resolve) => server.child.once('exit', resolve));
  page.once('dialog', (dialog) => dialog.accept());
  await page.click('#quitVantle');
  await untilShown(page, 'stoppedBanner');
  await exited;
  assert.equal(fs.existsSync(path.join(fixture.home, '.local', 'share', 'Vantle', 'dashboard.json')), false);
  fixture.killFakeCodex();
});
