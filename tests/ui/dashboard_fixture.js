// The real dashboard for the page tests: the built vantle-ai started with `ui --port 0 --no-open` in
// a private home, with the scriptable fake Codex CLI for turns and the fake app-server for usage
// readings behind one `codex` executable, and real Git repositories in a temp folder.
'use strict';
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const SOURCE = path.resolve(__dirname, '..', '..');
const FIXTURES = path.join(SOURCE, 'tests', 'fixtures');
const THREAD = 'thread-page';

function write(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

function git(dir, ...args) {
  const r = spawnSync('git', ['-c', 'user.name=Test', '-c', 'user.email=test@example.invalid', ...args], {
    cwd: dir,
    encoding: 'utf8',
    env: { ...process.env, GIT_CONFIG_GLOBAL: '/dev/null', GIT_CONFIG_NOSYSTEM: '1' },
  });
  if (r.status !== 0) throw new Error(`git ${args.join(' ')} failed in ${dir}: ${r.stderr}`);
}

// A Git repository with a tiny Python module and its test.
function makeRepo(dir) {
  write(path.join(dir, 'app.py'), "def greet(name):\n    return 'hi ' + name\n");
  write(path.join(dir, 'tests', 'test_app.py'), 'from app import greet\n');
  git(dir, 'init', '-q', '-b', 'main');
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'init');
}

// Scripted replies of the fake Codex CLI.
const turns = {
  stage(name, action) {
    return { name, goal: `Do ${name}`, action, complexity: 20, reasoning: 10, risk: 5, ambiguity: 5, scope: 5, mechanical: 80, verificationDifficulty: 5 };
  },
  tokens(input, output) {
    return { input_tokens: input, cached_input_tokens: 0, output_tokens: output };
  },
  scout(stages) {
    return {
      expectResume: null,
      threadId: THREAD,
      usage: turns.tokens(100000, 10000),
      lastMessage: {
        summary: 'A short plan',
        complexity: 20,
        risk: 10,
        ambiguity: 10,
        scope: 10,
        requiresDeepReasoning: false,
        stages,
        successCriteria: ['works'],
      },
    };
  },
  step(summary, extra = {}) {
    return {
      expectResume: THREAD,
      usage: turns.tokens(200000, 20000),
      lastMessage: {
        status: 'completed',
        summary,
        changedFiles: [],
        tests: [],
        failureKind: 'none',
        failureReason: '',
        nextComplexity: 30,
        adversarialChecks: [],
        counterexamplesFound: [],
        repairsApplied: [],
        regressionTestsAdded: [],
        residualRisks: [],
        deliverable: '',
        artifacts: [],
      },
      ...extra,
    };
  },
};

// One app-server reading: a 5-hour window with `left` percent remaining (resetting in 90 minutes
// unless told otherwise) and a roomy weekly window.
function reading(left, resetInSeconds = 90 * 60) {
  return {
    rateLimits: {
      primary: { usedPercent: 100 - left, windowDurationMins: 300, resetsAt: Math.floor(Date.now() / 1000) + resetInSeconds },
      secondary: { usedPercent: 10, windowDurationMins: 10080 },
      planType: 'plus',
    },
    ordinaryUsageAllowed: true,
  };
}

class Fixture {
  constructor() {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'vantle-page-'));
    this.home = path.join(this.root, 'home');
    // Inside the home folder, so the finder's "Home" root reaches the projects from any dashboard folder.
    this.work = path.join(this.home, 'work');
    this.scenario = path.join(this.root, 'scenario.json');
    this.usageFile = path.join(this.root, 'usage.json');
    this.codex = path.join(this.root, 'codex');
    fs.mkdirSync(this.home, { recursive: true });
    fs.mkdirSync(this.work, { recursive: true });
    write(
      this.codex,
      `#!/bin/sh\nif [ "$1" = app-server ]; then exec "${FIXTURES}/fake-app-server" "$@"; fi\n` +
        `exec "${FIXTURES}/fake-codex" "$@"\n`,
    );
    fs.chmodSync(this.codex, 0o755);
    this.usage(80);
    this.script([]);
    this.binary = process.env.VANTLE_BINARY || path.join(SOURCE, 'build', 'vantle-ai');
    this.servers = new Set();
    this.extraEnv = {};  // more variables for the dashboard and the command line
  }

  env() {
    return {
      PATH: process.env.PATH || '/usr/bin:/bin',
      HOME: this.home,
      TRELVO_HOME: path.join(this.home, '.trelvo'),
      CODEX_HOME: path.join(this.home, '.codex'),
      TRELVO_CODEX_BIN: this.codex,
      TRELVO_DISABLE_CATALOG_NETWORK: '1',
      VANTLE_CODEX_USAGE_URL: 'http://127.0.0.1:9/backend-api/codex/usage',
      FAKE_CODEX_SCENARIO: this.scenario,
      FAKE_CODEX_LOG: path.join(this.root, 'codex.log'),
      FAKE_APP_SERVER_SCRIPT: this.usageFile,
      GIT_CONFIG_GLOBAL: '/dev/null',
      GIT_CONFIG_NOSYSTEM: '1',
      LANG: 'C.UTF-8',
      ...this.extraEnv,
    };
  }

  // The usage every reading returns from now on.
  usage(left) {
    write(this.usageFile, JSON.stringify(this.usageDocument(left)));
  }
  usageDocument(left, resetInSeconds) {
    return { sequence: [reading(left, resetInSeconds)] };
  }

  // The fake Codex CLI's turns from its next call on.
  script(list) {
    fs.rmSync(`${this.scenario}.count`, { force: true });
    write(this.scenario, JSON.stringify({ turns: list, repeatLast: false }));
  }

  // How many turns of the current script the fake Codex CLI has started.
  turnsStarted() {
    const count = `${this.scenario}.count`;
    return fs.existsSync(count) ? Number(fs.readFileSync(count, 'utf8').trim() || '0') : 0;
  }

  // Ends fake Codex turns still running for this fixture (the command line starts its agent in a
  // process group of its own, so killing a command leaves its turn behind). Found by their scenario.
  killFakeCodex() {
    const mark = `FAKE_CODEX_SCENARIO=${this.scenario}`;
    for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
      try {
        const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
        const environ = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
        if (cmdline.includes('fake-codex') && environ.includes(mark)) process.kill(Number(pid), 'SIGKILL');
      } catch (e) {
        // Gone already, or not ours to read.
      }
    }
  }

  repo(name) {
    const dir = path.join(this.work, name);
    makeRepo(dir);
    return dir;
  }

  // Runs the command line to its end.
  cli(args, cwd) {
    const r = spawnSync(this.binary, args, { cwd, env: this.env(), encoding: 'utf8', timeout: 120000 });
    if (r.status !== 0) throw new Error(`vantle-ai ${args.join(' ')} exited ${r.status}:\n${r.stdout}\n${r.stderr}`);
    return r.stdout;
  }

  runStates(dir) {
    const runs = path.join(dir, '.trelvo', 'runs');
    if (!fs.existsSync(runs)) return [];
    return fs
      .readdirSync(runs)
      .filter((f) => f.endsWith('.json'))
      .map((f) => JSON.parse(fs.readFileSync(path.join(runs, f), 'utf8')));
  }

  // Starts `vantle-ai ui` on a free port in `cwd` and resolves with its address.
  startDashboard(cwd) {
    const child = spawn(this.binary, ['ui', '--port', '0', '--no-open', '--cwd', cwd], {
      cwd,
      env: this.env(),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.servers.add(child);
    let out = '';
    let err = '';
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`the dashboard did not start:\n${out}\n${err}`)), 60000);
      child.stderr.on('data', (d) => (err += d));
      child.stdout.on('data', (d) => {
        out += d;
        const m = /Vantle UI · (http:\/\/\S+)/.exec(out);
        if (m) {
          clearTimeout(timer);
          resolve({ url: m[1], child, output: () => out + err });
        }
      });
      child.on('exit', (code) => {
        this.servers.delete(child);
        clearTimeout(timer);
        reject(new Error(`the dashboard exited with ${code}:\n${out}\n${err}`));
      });
    });
  }

  async stopDashboard(server) {
    const child = server.child;
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    await exited;
    clearTimeout(timer);
    this.servers.delete(child);
  }

  async close() {
    for (const child of [...this.servers]) await this.stopDashboard({ child });
    this.killFakeCodex();
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

module.exports = { Fixture, turns, THREAD, write };
