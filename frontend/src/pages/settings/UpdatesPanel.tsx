import { useEffect, useState } from 'preact/hooks';
import { api } from '../../bridge/api';
import type { UpdateInfo, Updates } from '../../bridge/types';
import { errText, relTime, size } from '../../i18n/format';
import { t } from '../../i18n/i18n';
import { notifyError } from '../../state/notices';
import { useStore } from '../../state/store';
import { updateCall, updateInfo } from '../../state/updates';
import { Icon, Spinner } from '../../ui/Icon';
import { useNow } from '../../ui/now';
import { Panel } from '../../ui/Panel';
import { ProgressBar } from '../../ui/ProgressBar';
import { useAction } from '../../ui/action';
import { buttons, download, lastCheck, optionBoxes, showNotes, stateLine, staticPanel, withOption, type UpdateOption } from './updates';
import './panels.css';

/** The updates: what the update manager is doing, the release's notes, its buttons and options. */
export function UpdatesPanel() {
  const now = useNow();
  const info = useStore(updateInfo);
  const { busy, run: runCall, alive } = useAction();
  // the settings asked for, shown while they are being saved
  const [want, setWant] = useState<Updates | null>(null);

  // The state is read again each time the page is shown; events keep it current meanwhile.
  useEffect(() => {
    updateCall(() => api.UpdateService.Info()).catch(notifyError);
  }, []);

  if (!info) return null;

  const run = (call: () => Promise<UpdateInfo>) =>
    runCall(async () => {
      try {
        await updateCall(call);
      } finally {
        if (alive.current) setWant(null);
      }
    });

  if (!info.supported) {
    const panel = staticPanel(info);
    return (
      <Panel icon="download" title={t('upd.title')} text={t(panel.text)}>
        <p class="muted selectable" data-testid="upd-state">
          {t(panel.line, { version: info.current })}
        </p>
      </Panel>
    );
  }

  const line = stateLine(info);
  const values = { ...line.values };
  if (line.key === 'upd.available') values.size = size(info.available?.size ?? 0);
  if (line.key === 'upd.downloading') {
    const d = download(info);
    values.done = size(d.done);
    values.total = size(d.total);
  }
  const text = line.key ? t(line.key, values) : errText(line.text);
  const checked = lastCheck(info);
  const show = buttons(info);
  const boxes = optionBoxes(want ?? info.settings);
  const setOption = (which: UpdateOption, ticked: boolean) => {
    if (busy) return;
    const next = withOption(info.settings, which, ticked);
    setWant(next);
    void run(() => api.UpdateService.SetSettings(next));
  };
  const tone = line.icon === 'alert' ? 'text-error' : line.icon === 'check' ? 'text-ok' : '';

  return (
    <Panel icon="download" title={t('upd.title')} text={t('upd.text')}>
      <div class="stack" data-testid="updates">
        <div class="upd-head">
          <p class={`upd-state ${tone}`} data-testid="upd-state" data-state={info.state}>
            {line.icon === 'spinner' ? <Spinner size={16} /> : line.icon && <Icon name={line.icon} size={16} />}
            <span class="selectable">{text}</span>
          </p>
          {checked && (
            <span class="muted small" data-testid="upd-last-check">
              {t('upd.lastCheck', { ago: relTime(checked, now) })}
            </span>
          )}
        </div>
        {info.state === 'downloading' && <ProgressBar fraction={download(info).percent / 100} label={text} />}
        {line.note && <p class="muted">{t(line.note)}</p>}
        {showNotes(info) && (
          <div class="notes selectable" data-testid="upd-notes">
            {info.available?.notes}
          </div>
        )}
        {(show.install || show.restart || show.check) && (
          <div class="btn-row">
            {show.install && (
              <button type="button" class="btn primary" disabled={busy} onClick={() => void run(() => api.UpdateService.Install())}>
                <Icon name="download" size={16} />
                {t('upd.install')}
              </button>
            )}
            {show.restart && (
              <button type="button" class="btn primary" disabled={busy} onClick={() => void run(() => api.UpdateService.Install())}>
                <Icon name="refresh" size={16} />
                {t('upd.restart')}
              </button>
            )}
            {show.check && (
              <button type="button" class="btn" disabled={busy} onClick={() => void run(() => api.UpdateService.Check())}>
                <Icon name="search" size={16} />
                {t('upd.checkNow')}
              </button>
            )}
          </div>
        )}
        <div class="stack upd-options">
          <label class={busy ? 'checkbox disabled' : 'checkbox'}>
            <input type="checkbox" checked={boxes.check} disabled={busy} onChange={(e) => setOption('check', e.currentTarget.checked)} />
            <span>{t('upd.optCheck')}</span>
          </label>
          <label class={boxes.installDisabled || busy ? 'checkbox disabled' : 'checkbox'}>
            <input
              type="checkbox"
              checked={boxes.install}
              disabled={boxes.installDisabled || busy}
              onChange={(e) => setOption('install', e.currentTarget.checked)}
            />
            <span>{t('upd.optInstall')}</span>
          </label>
          <label class={busy ? 'checkbox disabled' : 'checkbox'}>
            <input type="checkbox" checked={boxes.beta} disabled={busy} onChange={(e) => setOption('beta', e.currentTarget.checked)} />
            <span>{t('upd.optBeta')}</span>
          </label>
        </div>
      </div>
    </Panel>
  );
}
