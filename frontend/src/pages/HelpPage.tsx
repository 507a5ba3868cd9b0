import { useEffect, useState } from "react";
import { MarkdownView } from "../components/MarkdownView";
import { invoke } from "../ipc";
import { useDebugUnlocked, useMounted, useStored } from "../lib/hooks";
import { rejectionText } from "../lib/rejection";
import { KEYS, stored } from "../lib/storage";
import type { HelpDocument } from "../shell/context";
import architectureSvg from "./help/architecture.svg";
import turnFlowSvg from "./help/turn-flow.svg";
import usage from "./help/usage.md?raw";
import { PageFrame } from "./PagePlaceholder";

// The guide's pictures, by the addresses the texts use.
const IMAGES: Record<string, string> = {
  "assets/architecture.svg": architectureSvg,
  "assets/turn-flow.svg": turnFlowSvg,
};

const LABELS: Record<HelpDocument, string> = { usage: "使用说明", architecture: "架构与实现" };

/** The developer page's text for the stored debug text, or the rejection's text. */
function useArchitecture(active: boolean): string | null {
  const mounted = useMounted();
  const key = useStored(KEYS.debugKey, stored.debugKey);
  const [text, setText] = useState<string | null>(null);
  useEffect(() => {
    if (!active) return;
    let current = true;
    invoke<string>("help_architecture", { debugKey: key }).then(
      (answer) => current && mounted.current && setText(String(answer)),
      (e) => current && mounted.current && setText(rejectionText(e)),
    );
    return () => {
      current = false;
    };
  }, [active, key, mounted]);
  return text;
}

export default function HelpPage({ document: requested }: { document: HelpDocument }) {
  const unlocked = useDebugUnlocked();
  // The developer page needs the passcode; without it the guide shows.
  const shown: HelpDocument = requested === "architecture" && unlocked ? "architecture" : "usage";
  const architecture = useArchitecture(shown === "architecture");
  const text = shown === "usage" ? usage : architecture;
  return (
    <PageFrame title={`帮助 · ${LABELS[shown]}`}>
      <div className="mx-auto max-w-3xl" data-testid={`help-${shown}`}>
        {text !== null && <MarkdownView text={text} images={IMAGES} copyCode />}
      </div>
    </PageFrame>
  );
}
