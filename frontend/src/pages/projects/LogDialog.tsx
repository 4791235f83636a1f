import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { copyText } from '../../bridge/runtime';
import type { LogLine, Project } from '../../bridge/types';
import { t } from '../../i18n/i18n';
import { notify, notifyError } from '../../state/notices';
import { loadRunState, runs, startRun, stopRun } from '../../state/projects';
import { useStore } from '../../state/store';
import { Dialog } from '../../ui/Dialog';
import { Icon } from '../../ui/Icon';
import { openWorkingCopy } from './actions';
import { clock, lineChange, logText, nearBottom } from './log';
import { RunProgressView } from './RunProgress';

const LEVELS = new Set(['info', 'ok', 'warn', 'error']);

/** One line as DOM nodes; the text goes in as text, never as markup. */
function lineNode(l: LogLine): HTMLElement {
  const row = document.createElement('div');
  row.className = `log-line lvl-${LEVELS.has(l.level) ? l.level : 'info'}`;
  const time = document.createElement('span');
  time.className = 'log-time';
  time.textContent = clock(l.time);
  const mark = document.createElement('span');
  mark.className = 'log-mark';
  mark.setAttribute('aria-hidden', 'true');
  const text = document.createElement('span');
  text.className = 'log-text';
  text.textContent = l.text;
  row.append(time, mark, text);
  return row;
}

/**
 * The lines, drawn by hand: new lines are appended and dropped ones removed,
 * so a long log is not drawn again for every line. Lines that arrive between
 * two frames are drawn together in the next one, so a burst costs one layout
 * per frame rather than one per line. The view follows the bottom while the
 * user is near it.
 */
function LogLines({ lines }: { lines: LogLine[] }) {
  const box = useRef<HTMLDivElement>(null);
  const drawn = useRef<readonly LogLine[]>([]);
  const latest = useRef(lines);
  const frame = useRef(0);

  const draw = () => {
    frame.current = 0;
    const el = box.current;
    const next = latest.current;
    if (!el || drawn.current === next) return;
    // read before writing: the layout is still the one of the last frame
    const follow = nearBottom(el);
    const change = lineChange(drawn.current, next);
    if (change.reset) {
      el.replaceChildren(...next.map(lineNode));
    } else {
      for (let i = 0; i < change.drop; i++) el.firstElementChild?.remove();
      if (change.add.length) el.append(...change.add.map(lineNode));
    }
    drawn.current = next;
    if (follow) el.scrollTop = el.scrollHeight;
  };

  useLayoutEffect(() => {
    latest.current = lines;
    // the first lines (opening, a new run, a loaded state) show at once
    if (drawn.current.length === 0 || lines.length === 0) draw();
    else frame.current ||= requestAnimationFrame(draw);
  }, [lines]);
  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  return <div class="log selectable" role="log" ref={box} hidden={lines.length === 0} />;
}

export function LogDialog({ project, onClose }: { project: Project; onClose: () => void }) {
  const s = useStore(runs);
  const id = project.id;
  const lines = s.lines[id] ?? [];
  const running = !!s.running[id];

  useEffect(() => {
    // lines received while the dialog was closed are already here
    if (!runs.get().lines[id]?.length) void loadRunState(id);
  }, [id]);

  const copy = () =>
    copyText(logText(runs.get().lines[id] ?? [])).then(() => notify('success', t('log.copied')), notifyError);

  return (
    <Dialog
      title={t('log.title', { name: project.name })}
      width={780}
      onClose={onClose}
      footer={
        <>
          <button type="button" class="icon-btn" disabled={!lines.length} onClick={() => void copy()} aria-label={t('log.copy')} title={t('log.copy')}>
            <Icon name="copy" />
          </button>
          <button
            type="button"
            class="icon-btn"
            onClick={() => openWorkingCopy(id)}
            aria-label={t('project.openFolder')}
            title={t('project.openFolder')}
          >
            <Icon name="folder" />
          </button>
          <span class="spacer" />
          {running ? (
            <button type="button" class="btn danger" onClick={() => void stopRun(id)}>
              <Icon name="stop" size={14} />
              {t('project.stop')}
            </button>
          ) : (
            <button type="button" class="btn primary" onClick={() => void startRun(id)}>
              <Icon name="play" size={14} />
              {t('project.backup')}
            </button>
          )}
          <button type="button" class="btn" onClick={onClose}>
            {t('common.close')}
          </button>
        </>
      }
    >
      {running && <RunProgressView progress={s.progress[id]} />}
      {lines.length === 0 && <p class="muted">{t('log.empty')}</p>}
      <LogLines lines={lines} />
    </Dialog>
  );
}
