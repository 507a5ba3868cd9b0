import type { HelpDocument } from "../shell/context";
import { PageFrame } from "./PagePlaceholder";

export default function HelpPage({ document }: { document: HelpDocument }) {
  return <PageFrame title={document === "architecture" ? "架构与实现" : "使用说明"} />;
}
