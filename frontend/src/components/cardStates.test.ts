import { expect, test, vi } from "vitest";
import { CardStates, IDLE_CARD } from "./cardStates";

function held() {
  let release!: () => void;
  const promise = new Promise<void>((resolve) => (release = resolve));
  return { promise, release };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

test("a review call turns a second one away until it settles, whichever it is", async () => {
  const store = new CardStates();
  const call = held();
  const action = vi.fn(() => call.promise);
  expect(store.review("a", "reject", action)).toBe(true);
  expect(store.get("a").call).toBe("reject");
  expect(store.review("a", "reject", action)).toBe(false);
  expect(store.review("a", "verify", action)).toBe(false);
  expect(action).toHaveBeenCalledTimes(1);
  expect(store.review("b", "verify", () => Promise.resolve())).toBe(true);

  call.release();
  await settle();
  expect(store.get("a")).toBe(IDLE_CARD);
  expect(store.review("a", "undo", () => Promise.resolve())).toBe(true);
});

test("a failed call ends the card's call too", async () => {
  const store = new CardStates();
  store.review("a", "verify", () => Promise.reject(new Error("down")).catch(() => {}));
  await settle();
  expect(store.get("a").call).toBeNull();
});

test("highlights run one per operation", async () => {
  const store = new CardStates();
  const first = held();
  expect(store.highlight("a", 0, () => first.promise)).toBe(true);
  expect(store.highlight("a", 0, () => Promise.resolve())).toBe(false);
  expect(store.highlight("a", 1, () => Promise.resolve())).toBe(true);
  await settle();
  expect(store.get("a").highlighting).toEqual([0]);
  first.release();
  await settle();
  expect(store.get("a").highlighting).toEqual([]);
});

test("only the card whose state changed hears of it, and its entry changes identity", () => {
  const store = new CardStates();
  const a = vi.fn();
  const b = vi.fn();
  store.subscribe("a", a);
  const stopB = store.subscribe("b", b);
  const before = store.get("a");
  store.setChecksOpen("a", 2, true);
  expect(a).toHaveBeenCalledTimes(1);
  expect(b).not.toHaveBeenCalled();
  expect(store.get("a")).not.toBe(before);
  expect(store.get("a").checksOpen).toEqual({ 2: true });
  expect(store.get("b")).toBe(IDLE_CARD);

  stopB();
  store.setChecksOpen("b", 0, false);
  expect(b).not.toHaveBeenCalled();
  expect(store.get("b").checksOpen).toEqual({ 0: false });
});
