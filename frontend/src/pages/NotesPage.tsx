import { PageFrame } from "./PagePlaceholder";

export default function NotesPage() {
  return <PageFrame title="笔记" />;
}
