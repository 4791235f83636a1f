import type { ComponentChildren } from 'preact';

/** The top strip of a page: its title and tools; the strip also drags the window. */
export function PageHeader({ title, children }: { title: string; children?: ComponentChildren }) {
  return (
    <header class="page-head drag-strip">
      <h1 class="page-title">{title}</h1>
      {children && <div class="page-tools no-drag">{children}</div>}
    </header>
  );
}
