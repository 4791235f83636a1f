import { getLang, t } from '../i18n/i18n';
import { useStore } from '../state/store';
import { dismissJustUpdated, notesFor, updateInfo } from '../state/updates';
import { Dialog } from './Dialog';

/** Shown once after the application has updated itself. */
export function WhatsNew() {
  const info = useStore(updateInfo);
  const just = info?.justUpdated;
  if (!just) return null;
  const notes = notesFor(just.notes, getLang());
  return (
    <Dialog
      title={t('upd.whatsNew', { version: just.to })}
      width={520}
      onClose={dismissJustUpdated}
      footer={
        <button type="button" class="btn primary" onClick={dismissJustUpdated}>
          {t('upd.ok')}
        </button>
      }
    >
      <p class="muted">{t('upd.whatsNewFrom', { version: just.from })}</p>
      {notes && <div class="notes selectable">{notes}</div>}
    </Dialog>
  );
}
