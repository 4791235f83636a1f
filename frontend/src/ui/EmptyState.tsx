import type { ComponentChildren } from 'preact';
import { Icon, type IconName } from './Icon';

interface Props {
  icon: IconName;
  title: string;
  text?: ComponentChildren;
  /** usually one action button */
  children?: ComponentChildren;
}

export function EmptyState({ icon, title, text, children }: Props) {
  return (
    <div class="empty">
      <div class="empty-icon">
        <Icon name={icon} size={40} />
      </div>
      <h2 class="empty-title">{title}</h2>
      {text && <p class="empty-text">{text}</p>}
      {children && <div class="empty-actions">{children}</div>}
    </div>
  );
}
