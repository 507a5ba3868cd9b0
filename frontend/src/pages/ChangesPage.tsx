import { RefreshCw } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import type { ChangeSet } from "../lib/changeSet";
import { ChangeSetCard } from "../components/ChangeSetCard";
import { Button } from "../components/ui/button";
import { toast, toastFailure } from "../components/ui/toaster";
import { invoke } from "../ipc";
import { formatDateTime } from "../lib/format";
import { useMounted } from "../lib/hooks";
import { useShell } from "../shell/context";
import { PageFrame } from "./PagePlaceholder";

/** Every change set, with re-verify and undo; apply and reject stay in the chat. */
export default function ChangesPage() {
  const shell = useShell();
  const mounted = useMounted();
  const [sets, setSets] = useState<ChangeSet[] | null>(null);

  const reload = useCallback(() => {
    invoke<ChangeSet[]>("changeset_list").then(
      (list) => mounted.current && setSets(Array.isArray(list) ? list : []),
      (e) => {
        if (!mounted.current) return;
        setSets([]);
        toastFailure("无法加载变更单", e);
      },
    );
  }, [mounted]);

  useEffect(reload, [reload]);

  const verify = async (id: string) => {
    try {
      const updated = await invoke<ChangeSet>("changeset_verify", { changeSetId: id });
      if (mounted.current) setSets((list) => list && list.map((s) => (s.id === id ? updated : s)));
    } catch (e) {
      toastFailure("重新验证失败", e);
    }
  };

  const undo = async (id: string) => {
    try {
      const undoSet = await invoke<ChangeSet>("changeset_undo", { changeSetId: id });
      const conversation = undoSet?.conversation_id;
      toast.success("已准备撤销", {
        description: "请在对话中检查并应用。",
        action: conversation ? { label: "打开", onClick: () => shell.openConversation(conversation) } : undefined,
      });
      reload();
    } catch (e) {
      toastFailure("撤销失败", e);
    }
  };

  return (
    <PageFrame
      title="变更记录"
      actions={
        <Button size="sm" onClick={reload}>
          <RefreshCw size={14} />
          重新加载
        </Button>
      }
    >
      {sets !== null && sets.length === 0 && (
        <p className="text-sm text-muted-fg">暂无变更。在对话中提出的变更单会显示在这里。</p>
      )}
      <div className="mx-auto flex max-w-3xl flex-col gap-5">
        {(sets ?? []).map((set) => (
          <article key={set.id} className="flex flex-col gap-1.5" data-change-set={set.id}>
            <div className="flex items-center gap-3 text-xs text-muted-fg">
              <span>{formatDateTime(set.created_at)}</span>
              {set.conversation_id && (
                <button
                  type="button"
                  className="text-accent hover:underline"
                  onClick={() => shell.openConversation(set.conversation_id as string)}
                >
                  {set.state === "pending" ? "在对话中审阅" : "打开对话"}
                </button>
              )}
            </div>
            <ChangeSetCard changeSet={set} onVerify={() => verify(set.id)} onUndo={() => undo(set.id)} />
          </article>
        ))}
      </div>
    </PageFrame>
  );
}
