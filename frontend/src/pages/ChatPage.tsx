import { MessageSquarePlus } from "lucide-react";
import { Button } from "../components/ui/button";
import { useShell } from "../shell/context";
import { PageFrame } from "./PagePlaceholder";

// Mounted afresh for each conversation id and kept mounted while other pages show, so a
// running turn keeps receiving its events.
export default function ChatPage({ conversationId }: { conversationId: string }) {
  const shell = useShell();
  return (
    <PageFrame
      title="对话"
      actions={
        <Button size="sm" onClick={shell.newChat}>
          <MessageSquarePlus size={14} />
          新建对话
        </Button>
      }
    >
      <div className="flex h-full flex-col items-center justify-center gap-2 text-muted-fg" data-conversation={conversationId}>
        <p>开始新的对话</p>
      </div>
    </PageFrame>
  );
}
