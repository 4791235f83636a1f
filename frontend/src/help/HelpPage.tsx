import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api } from '../bridge/api';
import { getLang, t } from '../i18n/i18n';
import { appInfo } from '../state/app';
import { Icon } from '../ui/Icon';
import { PageHeader } from '../ui/PageHeader';
import { Rich } from '../ui/Rich';
import { SearchField } from '../ui/SearchField';
import { searchTopics } from './search';
import { topics } from './topics';

/** A topic counts as current while its heading is less than this far below the top of the list. */
const SPY_OFFSET = 80;

export function HelpPage() {
  const lang = getLang();
  const [query, setQuery] = useState('');
  const [active, setActive] = useState<string | null>(null);
  const [version, setVersion] = useState(appInfo.get()?.version ?? '');
  const listRef = useRef<HTMLDivElement>(null);
  const shown = useMemo(() => searchTopics(topics, query, lang), [query, lang]);

  useEffect(() => {
    api.AppService.Info().then(
      (info) => {
        appInfo.set(info);
        setVersion(info.version);
      },
      () => {},
    );
  }, []);

  const spy = () => {
    const list = listRef.current;
    if (!list) return;
    const top = list.getBoundingClientRect().top;
    let current: string | null = null;
    for (const h of list.querySelectorAll<HTMLElement>('[data-topic] > h2')) {
      if (h.getBoundingClientRect().top - top >= SPY_OFFSET) break;
      current = h.parentElement?.dataset.topic ?? null;
    }
    setActive(current ?? shown[0]?.id ?? null);
  };

  useEffect(() => {
    listRef.current?.scrollTo({ top: 0 });
    spy();
  }, [query]);

  const jump = (id: string) => {
    const list = listRef.current;
    const el = list?.querySelector<HTMLElement>(`[data-topic="${id}"]`);
    if (!list || !el) return;
    const y = el.getBoundingClientRect().top - list.getBoundingClientRect().top + list.scrollTop;
    list.scrollTo({ top: y, behavior: 'smooth' });
    setActive(id);
  };

  return (
    <div class="page help">
      <PageHeader title={t('help.title')}>
        <SearchField value={query} label={t('help.search')} onInput={setQuery} />
      </PageHeader>
      <div class="help-columns">
        <nav class="help-toc" aria-label={t('help.title')}>
          {shown.map((tp) => (
            <a
              key={tp.id}
              href={`#help-${tp.id}`}
              class={tp.id === active ? 'toc-item active' : 'toc-item'}
              aria-current={tp.id === active ? 'true' : undefined}
              onClick={(e) => {
                e.preventDefault();
                jump(tp.id);
              }}
            >
              <Icon name={tp.icon} size={16} />
              <span>{tp.title[lang]}</span>
            </a>
          ))}
        </nav>
        <div class="help-list" ref={listRef} onScroll={spy} tabIndex={0} role="region" aria-label={t('help.text')}>
          {shown.length === 0 && <p class="muted help-none">{t('common.nothingFound')}</p>}
          {shown.map((tp) => (
            <section key={tp.id} class="help-topic" data-topic={tp.id} aria-labelledby={`help-${tp.id}`}>
              <h2 id={`help-${tp.id}`}>
                <span class="help-topic-icon">
                  <Icon name={tp.icon} />
                </span>
                {tp.title[lang]}
              </h2>
              <Rich block class="help-body" html={tp.body[lang]} />
            </section>
          ))}
          {version && <p class="help-foot">{t('help.foot', { version })}</p>}
          {/* lets the last topics scroll up to the top too, so the contents can mark them */}
          {shown.length > 1 && <div class="help-spacer" aria-hidden="true" />}
        </div>
      </div>
    </div>
  );
}
