// The settings record as the page edits it, and the rules of its fields.

export interface Settings {
  ai: { proxy: string; use_proxy: boolean; [key: string]: unknown };
  bridge: { progid: string; pid: number; python: string; creo_vbapi: string; [key: string]: unknown };
  notes: { dir: string; [key: string]: unknown };
  [key: string]: unknown;
}

export interface Installation {
  progid: string;
  label: string;
  [key: string]: unknown;
}

export interface CreoDetection {
  obj_dir?: string | null;
  source?: string | null;
  configured_problem?: string | null;
  registered: boolean;
  register_script?: string | null;
  ready: boolean;
}

export interface ConnectionRow {
  name: string;
  ok: boolean;
  detail: string;
}

const PID_MAX = 4294967295;

/**
 * The process-id field: the decimal number its leading digits form; no digits give 0.
 * A number outside the 32-bit range the back end stores is also 0, so one mistyped
 * field cannot make the whole form unsavable.
 */
export function parsePid(text: string): number {
  const value = Number.parseInt(text, 10);
  return Number.isInteger(value) && value >= 0 && value <= PID_MAX ? value : 0;
}

/** `settings` with one member of one section replaced. */
export function withField<S extends keyof Settings & ("ai" | "bridge" | "notes"), K extends keyof Settings[S]>(
  settings: Settings,
  section: S,
  key: K,
  value: Settings[S][K],
): Settings {
  return { ...settings, [section]: { ...settings[section], [key]: value } };
}
