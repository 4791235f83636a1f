// The keyboard as the walks use it: which control has the focus, as a screen reader would name
// it, and Tab (or Shift+Tab) until a named control is reached.
import assert from 'node:assert/strict';

// In the page: the focused element's tag and accessible name (enough to find a control by), and
// whether it sits in a dialog or drawer.
export function focused() {
  const el = document.activeElement;
  if (!el || el === document.body) return { name: '', tag: 'body' };
  const labelled = el.getAttribute('aria-labelledby');
  const name =
    el.getAttribute('aria-label') ||
    (labelled && document.getElementById(labelled)?.textContent) ||
    (el.labels?.[0]?.textContent ?? '') ||
    el.textContent ||
    '';
  return { name: name.replace(/\s+/g, ' ').trim(), tag: el.tagName.toLowerCase(), inDialog: !!el.closest('[role="dialog"]') };
}

/** Keys for `page`: `key(k)`, `now()` (the focused control) and `tabTo(name, options)`. */
export function keyboard(page, lang) {
  const key = (k) => page.keyboard.press(k);
  const now = () => page.evaluate(focused);
  // Tabs (or Shift+Tabs) until the focus is on a control whose name is `name` (or starts with it
  // when `prefix`); a control the keyboard cannot reach fails here.
  const tabTo = async (name, { back = false, prefix = false, limit = 120 } = {}) => {
    const seen = [];
    for (let i = 0; i < limit; i++) {
      await key(back ? 'Shift+Tab' : 'Tab');
      const f = await now();
      if (prefix ? f.name.startsWith(name) : f.name === name) return f;
      seen.push(f.name.slice(0, 30));
    }
    assert.fail(`${lang}: "${name}" not reached by ${back ? 'Shift+Tab' : 'Tab'}; passed: ${seen.slice(0, 40).join(' / ')}`);
  };
  return { key, now, tabTo };
}
