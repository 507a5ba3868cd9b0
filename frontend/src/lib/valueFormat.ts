// How a read-back value is shown in a check row.

function formatNumber(value: number): string {
  if (Number.isInteger(value)) return String(value);
  const text = value.toPrecision(6);
  if (/e/i.test(text) || !text.includes(".")) return text;
  return text.replace(/0+$/, "").replace(/\.$/, "");
}

/** Lists joined by ", ", integers as they are, other numbers to 6 significant digits, null as "—". */
export function formatValue(value: unknown): string {
  if (value === null || value === undefined) return "—";
  if (Array.isArray(value)) return value.map(formatValue).join(", ");
  if (typeof value === "number") return formatNumber(value);
  if (typeof value === "string") return value;
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}
