import type { Lang } from '../bridge/types';
import type { Topic } from './topics';

const ENTITIES: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'", nbsp: ' ' };

/** The readable text of help markup: tags removed, runs of white space made one blank, lower case. */
export function plainText(html: string): string {
  return html
    .replace(/<\/?(?:p|li|ul|ol|br|div|h\d)\b[^>]*>/gi, ' ')
    .replace(/<[^>]*>/g, '')
    .replace(/&(amp|lt|gt|quot|#39|nbsp);/g, (_, e: string) => ENTITIES[e])
    .replace(/\s+/g, ' ')
    .trim()
    .toLowerCase();
}

/** The topics whose title or text contains the query (compared in lower case). */
export function searchTopics(list: Topic[], query: string, lang: Lang): Topic[] {
  const q = query.replace(/\s+/g, ' ').trim().toLowerCase();
  if (!q) return list;
  return list.filter((tp) => tp.title[lang].toLowerCase().includes(q) || plainText(tp.body[lang]).includes(q));
}
