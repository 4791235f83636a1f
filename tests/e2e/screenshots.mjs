// The one place screenshots are taken: <folder>/<screen>-<state>-<lang>.png, the folder being
// QV_SCREENSHOTS or build/test-artifacts/ui in the checkout.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const screenshotDir =
  process.env.QV_SCREENSHOTS || fileURLToPath(new URL('../../build/test-artifacts/ui', import.meta.url));

/**
 * Saves what `page` shows. Animations are finished first and the text caret hidden, so that a
 * shot shows the settled state.
 */
export async function screenshot(page, screen, state, lang) {
  mkdirSync(screenshotDir, { recursive: true });
  const path = join(screenshotDir, `${screen}-${state}-${lang}.png`);
  await page.screenshot({ path, animations: 'disabled', caret: 'hide' });
  return path;
}
