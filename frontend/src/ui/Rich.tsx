/**
 * Markup built by the dictionary's rich texts or the help pages: every value
 * in it has been escaped, so it can be inserted as it is.
 */
export function Rich({ html, class: cls, block }: { html: string; class?: string; block?: boolean }) {
  const Tag = block ? 'div' : 'span';
  return <Tag class={cls ? `rich ${cls}` : 'rich'} dangerouslySetInnerHTML={{ __html: html }} />;
}
