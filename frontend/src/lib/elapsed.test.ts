import { expect, test } from "vitest";
import { formatElapsed } from "./elapsed";

test.each([
  [0, "0:00"],
  [9, "0:09"],
  [65, "1:05"],
  [599, "9:59"],
  [3599, "59:59"],
  [3600, "1:00:00"],
  [3661, "1:01:01"],
  [36000 + 59 * 60 + 9, "10:59:09"],
  [-3, "0:00"],
])("%i s shows as %s", (seconds, shown) => {
  expect(formatElapsed(seconds)).toBe(shown);
});
