// The stored theme, applied before the page is first drawn: a classic script in the head (modules
// run only after the document is parsed). main.js toggles it under the same key.
'use strict';
(function () {
  let stored = null;
  try {
    stored = localStorage.getItem('vantle-theme');
  } catch (e) {
    stored = null;
  }
  document.documentElement.dataset.theme = stored === 'dark' ? 'dark' : 'light';
})();
