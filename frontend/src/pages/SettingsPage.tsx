import type { SettingsSection } from "../shell/context";
import { PageFrame } from "./PagePlaceholder";

export default function SettingsPage({ section }: { section: SettingsSection }) {
  return <PageFrame title={section === "general" ? "常规" : "设置"} />;
}
