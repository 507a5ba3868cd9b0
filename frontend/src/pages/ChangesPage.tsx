import { PageFrame } from "./PagePlaceholder";

export default function ChangesPage() {
  return <PageFrame title="变更记录" />;
}
