// The developer unlock: the stored debug field, trimmed, equal to the build's passcode.
const PASSCODE: string = import.meta.env.VITE_DEBUG_PASSCODE ?? "";

export function isUnlocked(fieldText: string, passcode: string = PASSCODE): boolean {
  return /^[0-9]{4}$/.test(passcode) && fieldText.trim() === passcode;
}
