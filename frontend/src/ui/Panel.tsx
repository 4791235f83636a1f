import type { ComponentChildren } from 'preact';
import { useId } from 'preact/hooks';
import { Icon, type IconName } from './Icon';

interface Props {
  icon: IconName;
  title: string;
  text?: ComponentChildren;
  children?: ComponentChildren;
}

/** A settings section: icon, title and a short text over its content. */
export function Panel({ icon, title, text, children }: Props) {
  const id = useId();
  return (
    <section class="panel" aria-labelledby={id}>
      <div class="panel-head">
        <span class="panel-icon">
          <Icon name={icon} />
        </span>
        <div>
          <h2 class="panel-title" id={id}>
            {title}
          </h2>
          {text && <p class="panel-text">{text}</p>}
        </div>
      </div>
      {children && <div class="panel-body">{children}</div>}
    </section>
  );
}
