import { describe, expect, test } from "vitest";
import { formatValue } from "./valueFormat";

describe("formatValue", () => {
  test.each([
    [1234.5678, "1234.57"],
    [2.5, "2.5"],
    [300, "300"],
    [120000.4, "120000"],
    [0.1 + 0.2, "0.3"],
    [-0.000012345678, "-0.0000123457"],
    [1.5e-9, "1.50000e-9"],
    [123456789.5, "1.23457e+8"],
    [12345678, "12345678"],
    [null, "—"],
    [undefined, "—"],
    ["Aluminum 6061", "Aluminum 6061"],
    [true, "true"],
    [[1.25, 300, null, "K"], "1.25, 300, —, K"],
    [{ x: 1 }, '{"x":1}'],
  ])("%j shows as %s", (value, shown) => {
    expect(formatValue(value)).toBe(shown);
  });
});
