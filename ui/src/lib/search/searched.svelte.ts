// A list as its search box narrows it, for lists long enough that one keystroke's filtering
// would hold a frame: a new query is worked out in slices between frames while the list keeps
// showing the last answer, and a newer keystroke drops an older one's work. A new list (another
// tab, the library changed) is answered at once, so a screen never opens on a stale list.
import type { SearchIndex } from "./fuzzy";

export interface SearchSource<T> {
  index: SearchIndex<T>;
  // The items in the order shown.
  order: readonly T[];
}

export interface SearchedList<T> {
  readonly items: readonly T[];
  // The query `items` answers, which trails the typed one while its slices run.
  readonly query: string;
}

// Call during a component's setup.
export function searchedList<T>(source: () => SearchSource<T> | null, typed: () => string): SearchedList<T> {
  let items = $state.raw<readonly T[]>([]);
  let query = $state("");
  let shownFor: SearchSource<T> | null = null;
  // Before the screen's update, so a new list never draws a frame of the old one.
  $effect.pre(() => {
    const from = source();
    const q = typed();
    if (!from) {
      shownFor = null;
      items = [];
      query = q;
      return;
    }
    const show = (hit: (item: T) => boolean) => {
      items = q === "" ? from.order : from.order.filter(hit);
      query = q;
      shownFor = from;
    };
    if (q === "" || from !== shownFor) {
      show(from.index.matcher(q));
      return;
    }
    let stale = false;
    void from.index.matcherInSlices(q, () => stale).then((hit) => {
      if (hit && !stale) show(hit);
    });
    return () => {
      stale = true;
    };
  });
  return {
    get items() {
      return items;
    },
    get query() {
      return query;
    },
  };
}
