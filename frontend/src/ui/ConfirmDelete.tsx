import { useState } from 'preact/hooks';
import { t } from '../i18n/i18n';
import { Icon } from './Icon';

interface Props {
  /** the question shown in place of the button, e.g. "Delete the server?" */
  question: string;
  onConfirm: () => void;
  /** the button's text; common.delete unless given */
  label?: string;
  /** the confirming button's text; common.deleteConfirm unless given */
  confirmLabel?: string;
  /** show the button as an icon with the label as its name */
  iconOnly?: boolean;
  /** the icon's size */
  iconSize?: number;
  /** a class added to the question's group, for where it stands */
  class?: string;
  disabled?: boolean;
  /** told when the question opens and closes */
  onToggle?: (asking: boolean) => void;
}

/** A delete button that turns into a question instead of opening a dialog. */
export function ConfirmDelete({ question, onConfirm, label, confirmLabel, iconOnly, iconSize, class: cls, disabled, onToggle }: Props) {
  const [asking, setAsking] = useState(false);
  const toggle = (on: boolean) => {
    setAsking(on);
    onToggle?.(on);
  };
  const text = label ?? t('common.delete');
  if (!asking) {
    return iconOnly ? (
      <button type="button" class="icon-btn danger-hover" disabled={disabled} onClick={() => toggle(true)} aria-label={text} title={text}>
        <Icon name="trash" size={iconSize} />
      </button>
    ) : (
      <button type="button" class="btn ghost danger-text" disabled={disabled} onClick={() => toggle(true)}>
        {text}
      </button>
    );
  }
  return (
    <div class={cls ? `confirm ${cls}` : 'confirm'} role="group" aria-label={question}>
      <span class="confirm-q">{question}</span>
      <button
        type="button"
        class="btn danger small"
        disabled={disabled}
        onClick={() => {
          toggle(false);
          onConfirm();
        }}
      >
        {confirmLabel ?? t('common.deleteConfirm')}
      </button>
      <button type="button" class="btn ghost small" onClick={() => toggle(false)}>
        {t('common.no')}
      </button>
    </div>
  );
}
