// Job notifications (off by default; the choice stays in this browser).
import { $ } from './dom.js';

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

export function drawNotifyToggle(note) {
  const on = notificationsOn();
  const button = $('notifyToggle');
  button.setAttribute('aria-pressed', String(on));
  button.classList.toggle('on', on);
  button.title =
    note || (on ? 'Notifications on: a followed job that pauses, completes or fails tells you here' : 'Notifications off');
}

export async function toggleNotifications() {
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
export function notify(title, body) {
  if (!notificationsOn()) return;
  try {
    new Notification(title, { body, tag: 'vantle-job' });
  } catch (e) {
    // A browser that only notifies from a service worker: nothing to show.
  }
}
