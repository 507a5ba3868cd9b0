import { History, MessageSquare, NotebookPen, Settings2, Trash2 } from "lucide-react";
import { useState, type ReactNode } from "react";
import { Collapsible } from "../components/ui/collapsible";
import { cn } from "../components/ui/cn";
import { Tooltip } from "../components/ui/tooltip";
import { useShell, type PageId } from "./context";

const PAGE_ENTRIES: { page: PageId; label: string; icon: ReactNode }[] = [
  { page: "chat", label: "对话", icon: <MessageSquare size={16} /> },
  { page: "notes", label: "笔记", icon: <NotebookPen size={16} /> },
  { page: "changes", label: "变更记录", icon: <History size={16} /> },
];

function Entry({ active, onClick, icon, children, testId }: {
  active: boolean;
  onClick: () => void;
  icon?: ReactNode;
  children: ReactNode;
  testId?: string;
}) {
  return (
    <button
      type="button"
      onClick={onClick}
      aria-current={active ? "page" : undefined}
      data-testid={testId}
      className={cn(
        "flex h-8 w-full min-w-0 items-center gap-2 rounded-md px-2 text-left text-[13px] outline-none",
        "hover:bg-hover focus-visible:ring-2 focus-visible:ring-accent/60",
        active && "bg-hover font-medium",
      )}
    >
      {icon}
      <span className="truncate">{children}</span>
    </button>
  );
}

export function Sidebar({ onDelete }: { onDelete: (id: string) => void }) {
  const shell = useShell();
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [recentOpen, setRecentOpen] = useState(true);
  return (
    <nav className="flex h-full flex-col gap-0.5 overflow-y-auto bg-panel p-2" aria-label="侧边栏">
      {PAGE_ENTRIES.map((e) => (
        <Entry key={e.page} active={shell.page === e.page} onClick={() => shell.show(e.page)} icon={e.icon}>
          {e.label}
        </Entry>
      ))}
      <Collapsible title="设置" open={settingsOpen || shell.page === "settings"} onOpenChange={setSettingsOpen}>
        <div className="pl-3">
          <Entry
            active={shell.page === "settings" && shell.settingsSection === "general"}
            onClick={() => shell.openSettings("general")}
            icon={<Settings2 size={16} />}
          >
            常规
          </Entry>
        </div>
      </Collapsible>
      {shell.sessions.length > 0 && (
        <>
          <hr className="my-1.5 border-border" data-testid="recent-separator" />
          <Collapsible title="最近对话" open={recentOpen} onOpenChange={setRecentOpen}>
            <ul className="flex flex-col gap-0.5" data-testid="recent-conversations">
              {shell.sessions.map((s) => (
                <li key={s.id} className="group relative" data-session={s.id}>
                  <Entry
                    active={shell.page === "chat" && shell.conversationId === s.id}
                    onClick={() => shell.openConversation(s.id)}
                  >
                    <span className="pr-6">{s.title || "未命名对话"}</span>
                  </Entry>
                  <Tooltip label="删除对话" side="right">
                    <button
                      type="button"
                      aria-label="删除对话"
                      onClick={() => onDelete(s.id)}
                      className="absolute top-1 right-1 hidden h-6 w-6 items-center justify-center rounded text-muted-fg outline-none group-hover:flex hover:bg-bg hover:text-danger focus-visible:flex"
                    >
                      <Trash2 size={14} />
                    </button>
                  </Tooltip>
                </li>
              ))}
            </ul>
          </Collapsible>
        </>
      )}
    </nav>
  );
}
