import { expect, test } from "vitest";
import { scaledSize, takeImages } from "./images";

test.each([
  [4000, 3000, 1600, 1200],
  [3000, 4000, 1200, 1600],
  [1600, 900, 1600, 900],
  [800, 600, 800, 600],
  [1601, 1, 1600, 1],
  [3333, 1111, 1600, 533],
  [2000, 2000, 1600, 1600],
  [0, 0, 0, 0],
])("%i × %i is drawn at %i × %i", (w, h, sw, sh) => {
  expect(scaledSize(w, h)).toEqual({ width: sw, height: sh });
});

const files = (...types: string[]) => types.map((type, i) => ({ type, name: `f${i}` }));

test.each([
  ["six images on an empty composer", files(...Array(6).fill("image/png")), 0, 4, true],
  ["non-images are skipped before counting", files("text/plain", "image/png", "application/pdf"), 0, 1, false],
  ["two free places for three images", files("image/png", "image/jpeg", "image/gif"), 2, 2, true],
  ["a full composer takes nothing", files("image/png"), 4, 0, true],
  ["nothing given", files(), 4, 0, false],
])("%s", (_name, given, attached, taken, tooMany) => {
  const r = takeImages(given, attached);
  expect(r.take.length).toBe(taken);
  expect(r.tooMany).toBe(tooMany);
});
