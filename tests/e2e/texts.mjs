// The page's own dictionary and lookup, read from the frontend's sources, so that the tests find
// buttons and check texts exactly as the page words them in either language.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const require = createRequire(new URL('../../frontend/package.json', import.meta.url));
const ts = require('typescript');
const i18nDir = new URL('../../frontend/src/i18n/', import.meta.url);

async function loadI18n() {
  const dir = mkdtempSync(join(tmpdir(), 'qv-i18n-'));
  try {
    for (const name of ['dict', 'i18n']) {
      const source = readFileSync(new URL(`${name}.ts`, i18nDir), 'utf8');
      const { outputText } = ts.transpileModule(source, {
        compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
      });
      writeFileSync(join(dir, `${name}.mjs`), outputText.replace(/from '\.\/dict'/g, "from './dict.mjs'"));
    }
    return await import(pathToFileURL(join(dir, 'i18n.mjs')).href);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const i18n = await loadI18n();

/** `t(key, values)` in `lang`, as the page shows it (rich texts without their markup). */
export function texts(lang) {
  return (key, values) => i18n.translate(key, values, lang);
}
