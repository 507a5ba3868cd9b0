// What a change-set card is in the middle of (a review call, a highlight) and which check
// lists the user opened or closed, kept by whoever shows the cards rather than by the card:
// a list that keeps only the items near the view unmounts a card scrolled away, and the
// card shown again must still turn a second click away and show its lists as left.
import { createContext, useCallback, useContext, useState, useSyncExternalStore } from "react";

export type CardCall = "verify" | "undo" | "reject";

export interface CardState {
  /** The review call in flight. */
  readonly call: CardCall | null;
  /** Operations (by index) whose highlight call is in flight. */
  readonly highlighting: readonly number[];
  /** Check lists the user opened (true) or closed (false), by operation index. */
  readonly checksOpen: Readonly<Record<number, boolean>>;
}

export const IDLE_CARD: CardState = { call: null, highlighting: [], checksOpen: {} };

function isIdle(state: CardState): boolean {
  return state.call === null && state.highlighting.length === 0 && Object.keys(state.checksOpen).length === 0;
}

/** The states of the cards of one page, by change-set id; a card hears only its own. */
export class CardStates {
  private readonly entries = new Map<string, CardState>();
  private readonly listeners = new Map<string, Set<() => void>>();

  get(id: string): CardState {
    return this.entries.get(id) ?? IDLE_CARD;
  }

  subscribe(id: string, listener: () => void): () => void {
    let set = this.listeners.get(id);
    if (!set) this.listeners.set(id, (set = new Set()));
    set.add(listener);
    return () => {
      set.delete(listener);
      if (set.size === 0) this.listeners.delete(id);
    };
  }

  /**
   * Runs a review call unless one is in flight for the card already: false turns the click
   * away at once, before any re-render could disable the button.
   */
  review(id: string, call: CardCall, action: () => Promise<unknown>): boolean {
    if (this.get(id).call !== null) return false;
    this.update(id, (s) => ({ ...s, call }));
    void action().finally(() => this.update(id, (s) => ({ ...s, call: null })));
    return true;
  }

  /** Runs a highlight call unless one is in flight for that operation already. */
  highlight(id: string, index: number, action: () => Promise<unknown>): boolean {
    if (this.get(id).highlighting.includes(index)) return false;
    this.update(id, (s) => ({ ...s, highlighting: [...s.highlighting, index] }));
    void action().finally(() => this.update(id, (s) => ({ ...s, highlighting: s.highlighting.filter((i) => i !== index) })));
    return true;
  }

  setChecksOpen(id: string, index: number, open: boolean): void {
    this.update(id, (s) => ({ ...s, checksOpen: { ...s.checksOpen, [index]: open } }));
  }

  private update(id: string, change: (state: CardState) => CardState): void {
    const next = change(this.get(id));
    // Idle cards keep no entry, so a long conversation holds only what is in flight or was
    // opened or closed by hand.
    if (isIdle(next)) this.entries.delete(id);
    else this.entries.set(id, next);
    for (const listener of [...(this.listeners.get(id) ?? [])]) listener();
  }
}

/** The page's card states; without one, each card keeps its own. */
export const CardStatesContext = createContext<CardStates | null>(null);

/** The store a card keeps its state in, and its own entry there. */
export function useCardState(id: string): { store: CardStates; state: CardState } {
  const shared = useContext(CardStatesContext);
  const [own] = useState(() => new CardStates());
  const store = shared ?? own;
  const subscribe = useCallback((listener: () => void) => store.subscribe(id, listener), [store, id]);
  const state = useSyncExternalStore(subscribe, () => store.get(id));
  return { store, state };
}
