// What the page knows between events: the selected folder, the followed job, the panel's inputs and
// the timers. Views keep their state here, never in the page's text.

import { $ } from './dom.js';

export const state = {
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
  panelDetails: '', // the continuity panel's usage markup, as last drawn
  continuing: false,
  copying: false,
  copyLabel: 'Copy ChatGPT handoff', // the hand-off button's text, as last set
  runKind: 'idle',
  runText: 'Idle', // the state badge's text, as last set
  approving: false, // the approved job is starting (the Approve button reads "Starting…")
  terminalFresh: true,
  ticker: null,
  usagePoll: null,
  capacityPoll: null,
  finderOpener: null,
  autoContinue: null,
  autoContinueBusy: false,
  setup: null,
};

// The selected folder: the state and the page's hidden field move together.
export function setSelected(folder) {
  state.cwd = folder || '';
  $('cwd').value = state.cwd;
}
