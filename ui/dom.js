// Small helpers over the page's elements.

export const $ = (id) => document.getElementById(id);

// Rewriting an unchanged text would make screen readers announce a live region again.
export function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

export function setTone(element, tone) {
  element.classList.remove('tone-accent', 'tone-success', 'tone-warn', 'tone-danger');
  if (tone) element.classList.add(`tone-${tone}`);
}
