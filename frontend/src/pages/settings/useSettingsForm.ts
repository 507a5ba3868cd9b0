// The settings page's record: the saved copy, the form being edited and the one pending
// save. A change is saved now, 700 ms after the last change of its kind, or when its
// field loses focus; leaving the page saves a pending record at once.
import { useCallback, useEffect, useRef, useState } from "react";
import { toast, toastFailure } from "../../components/ui/toaster";
import { invoke } from "../../ipc";
import { useMounted } from "../../lib/hooks";
import type { Settings } from "../../lib/settings";

export const LATER_SAVE_MS = 700;

export type Timing = "now" | "later" | "blur";

interface Pending {
  record: Settings;
  timer: number;
}

async function loadSettings(): Promise<Settings> {
  return (await invoke<{ settings: Settings }>("get_settings")).settings;
}

export function useSettingsForm() {
  const mounted = useMounted();
  const [saved, setSaved] = useState<Settings | null>(null);
  const [form, setForm] = useState<Settings | null>(null);
  const [saving, setSaving] = useState(false);
  const pending = useRef<Pending | null>(null);
  // The form as the last change left it, for blur saves that follow a change at once.
  const current = useRef<Settings | null>(null);

  const cancelPending = () => {
    if (pending.current) window.clearTimeout(pending.current.timer);
    pending.current = null;
  };

  useEffect(() => {
    loadSettings().then(
      (settings) => {
        if (!mounted.current) return;
        current.current = settings;
        setSaved(settings);
        setForm(settings);
      },
      (e) => toastFailure("无法加载设置", e),
    );
    // Leaving the page: a pending record is saved at once, without reloading.
    return () => {
      const left = pending.current;
      cancelPending();
      if (left) void invoke("save_settings", { settings: left.record }).catch((e) => toastFailure("无法保存设置", e));
    };
  }, [mounted]);

  /** Saves `record`, then reloads the saved copy; false when saving failed. */
  const save = useCallback(
    async (record: Settings): Promise<boolean> => {
      cancelPending();
      try {
        await invoke("save_settings", { settings: record });
      } catch (e) {
        toastFailure("无法保存设置", e);
        return false;
      }
      try {
        const settings = await loadSettings();
        if (mounted.current) setSaved(settings);
      } catch {
        // The record is saved; the shown copy refreshes on the next load.
      }
      return true;
    },
    [mounted],
  );

  /** Applies `change` to the form with one of the three timings. */
  const change = useCallback(
    (change: (form: Settings) => Settings, timing: Timing) => {
      const base = current.current;
      if (!base) return;
      const record = change(base);
      current.current = record;
      setForm(record);
      if (timing === "now") void save(record);
      else if (timing === "later") {
        cancelPending();
        pending.current = { record, timer: window.setTimeout(() => void save(record), LATER_SAVE_MS) };
      }
    },
    [save],
  );

  /** A field that saves on blur: the whole form as it stands. */
  const saveForm = useCallback(() => {
    if (current.current) void save(current.current);
  }, [save]);

  const saveAll = useCallback(async () => {
    if (!current.current) return;
    setSaving(true);
    const ok = await save(current.current);
    if (!mounted.current) return;
    setSaving(false);
    if (ok) toast.success("设置已保存");
  }, [save, mounted]);

  return { saved, form, saving, change, saveForm, saveAll };
}
