// One change set as a card: the chat page shows it with its actions, the change-record
// page without them.
import * as CollapsiblePrimitive from "@radix-ui/react-collapsible";
import {
  AlertTriangle, Ban, Check as CheckIcon, ChevronRight, CircleHelp, Clock, Crosshair, Loader2, RotateCcw,
  RefreshCw, SkipForward, XCircle, type LucideIcon,
} from "lucide-react";
import { useState } from "react";
import type { ChangeSet, Check, Operation, OpStatus, SetState } from "../lib/changeSet";
import { formatElapsed, useSecondsSince } from "../lib/elapsed";
import { formatValue } from "../lib/valueFormat";
import { invoke } from "../ipc";
import { useCardState, type CardCall, type CardState, type CardStates } from "./cardStates";
import { Button } from "./ui/button";
import { cn } from "./ui/cn";
import { toastFailure } from "./ui/toaster";
import { Tooltip } from "./ui/tooltip";

const STATE_LABELS: Record<SetState, string> = {
  pending: "待审核",
  applying: "正在应用…",
  applied: "已应用",
  rejected: "已放弃",
};

// In OpStatus order.
export const STATUS_LABELS: Record<OpStatus, { label: string; icon: LucideIcon; tone: string }> = {
  proposed: { label: "待应用", icon: Clock, tone: "text-muted-fg" },
  applying: { label: "正在应用", icon: Loader2, tone: "text-accent" },
  verified: { label: "已验证", icon: CheckIcon, tone: "text-ok" },
  mismatch: { label: "不一致", icon: AlertTriangle, tone: "text-warn" },
  unverifiable: { label: "未验证", icon: CircleHelp, tone: "text-muted-fg" },
  failed: { label: "失败", icon: XCircle, tone: "text-danger" },
  skipped: { label: "已跳过", icon: SkipForward, tone: "text-muted-fg" },
  rejected: { label: "已放弃", icon: Ban, tone: "text-muted-fg" },
};

/** Whether an operation is applying a long calculation (only an explicit true counts). */
export function isLongRunning(op: Operation): boolean {
  return op.preview?.long_running === true;
}

export interface ChangeSetCardProps {
  changeSet: ChangeSet;
  /** Disables re-verify and undo. */
  busy?: boolean;
  /** Disables apply all and reject; defaults to `busy`. */
  applyBusy?: boolean;
  onApply?: () => void;
  /** Its promise settles when the reply has arrived; the buttons stay disabled until then. */
  onReject?: () => Promise<unknown>;
  onVerify?: () => Promise<unknown>;
  onUndo?: () => Promise<unknown>;
  /**
   * When the long calculation of its applying operation began (ms since the epoch), from
   * whoever keeps the run: the elapsed time then carries on when the card is shown again.
   */
  runningSince?: number | null;
}

export function ChangeSetCard({
  changeSet, busy = false, applyBusy = busy, onApply, onReject, onVerify, onUndo, runningSince = null,
}: ChangeSetCardProps) {
  const ops = changeSet.operations ?? [];
  // Kept outside the card, so that a card scrolled out of the list and back is still busy.
  const card = useCardState(changeSet.id);
  return (
    <div
      className="selectable rounded-lg border border-border bg-panel text-sm"
      data-testid="change-set-card"
      data-id={changeSet.id}
      data-state={changeSet.state}
    >
      <div className="flex items-center gap-2 border-b border-border px-3 py-2">
        <span className="font-semibold">变更单</span>
        <span className="min-w-0 flex-1 truncate text-muted-fg">
          · {ops.length} 项操作{changeSet.project ? ` · 项目“${changeSet.project}”` : ""}
        </span>
        <span
          className={cn(
            "shrink-0 rounded-full px-2 py-0.5 text-xs",
            changeSet.state === "applied" ? "bg-ok/15 text-ok" : changeSet.state === "applying" ? "bg-accent/15 text-accent" : "bg-muted text-muted-fg",
          )}
          data-testid="set-state"
        >
          {STATE_LABELS[changeSet.state] ?? changeSet.state}
        </span>
      </div>
      <ol className="divide-y divide-border">
        {ops.map((op) => (
          <OperationRow key={op.index} setId={changeSet.id} op={op} runningSince={runningSince} card={card} />
        ))}
      </ol>
      <CardActions
        card={card}
        changeSet={changeSet}
        busy={busy}
        applyBusy={applyBusy}
        onApply={onApply}
        onReject={onReject}
        onVerify={onVerify}
        onUndo={onUndo}
      />
    </div>
  );
}

interface CardStore {
  store: CardStates;
  state: CardState;
}

function OperationRow({ setId, op, runningSince, card }: { setId: string; op: Operation; runningSince: number | null; card: CardStore }) {
  const longRunning = op.status === "applying" && isLongRunning(op);
  const hasTarget = op.preview?.target != null && typeof op.preview.target === "object" && "selector" in op.preview.target;
  return (
    <li className="flex gap-3 px-3 py-2" data-testid="operation" data-status={op.status}>
      <span className="w-5 shrink-0 text-right text-muted-fg tabular-nums">{op.index + 1}</span>
      <div className="min-w-0 flex-1 space-y-1">
        <div className="break-words">{op.summary}</div>
        {(op.warnings ?? []).map((w, i) => (
          <div key={i} className="flex items-start gap-1 text-xs text-warn" data-testid="warning">
            <AlertTriangle size={12} className="mt-0.5 shrink-0" />
            <span>{w}</span>
          </div>
        ))}
        {op.error && <div className="text-xs whitespace-pre-wrap text-danger" data-testid="op-error">{op.error}</div>}
        {op.checks && op.checks.length > 0 && <CheckList setId={setId} index={op.index} checks={op.checks} card={card} />}
      </div>
      <div className="flex shrink-0 items-start gap-1">
        {hasTarget && <HighlightButton setId={setId} index={op.index} card={card} />}
        {longRunning ? <LongRunningLabel since={runningSince} /> : <StatusLabel status={op.status} />}
      </div>
    </li>
  );
}

function StatusLabel({ status }: { status: OpStatus }) {
  const entry = STATUS_LABELS[status];
  if (!entry) return <span className="text-xs text-muted-fg">{status}</span>;
  const Icon = entry.icon;
  return (
    <span className={cn("flex items-center gap-1 text-xs", entry.tone)} data-testid="op-status">
      <Icon size={13} className={status === "applying" ? "animate-spin" : undefined} />
      {entry.label}
    </span>
  );
}

// Counts from `since` when it is known, else from when the label first showed.
function LongRunningLabel({ since }: { since: number | null }) {
  const [shown] = useState(() => Date.now());
  const seconds = useSecondsSince(since ?? shown);
  return (
    <span className="flex items-center gap-1 text-xs text-accent" data-testid="op-status">
      <Loader2 size={13} className="animate-spin" />
      正在运行 · 已用时 {formatElapsed(seconds)}
    </span>
  );
}

function HighlightButton({ setId, index, card }: { setId: string; index: number; card: CardStore }) {
  const running = card.state.highlighting.includes(index);
  const highlight = () =>
    card.store.highlight(setId, index, () =>
      invoke("changeset_highlight", { changeSetId: setId, index }).catch((e) => toastFailure("无法在 FLOEFD 中高亮显示", e)),
    );
  return (
    <Tooltip label="在 FLOEFD 中高亮显示">
      <Button variant="ghost" size="icon" className="h-6 w-6" aria-label="在 FLOEFD 中高亮显示" disabled={running} onClick={highlight}>
        <Crosshair size={13} />
      </Button>
    </Tooltip>
  );
}

/** A check counts as passed only when its `ok` is exactly true. */
export function passedChecks(checks: Check[]): number {
  return checks.filter((c) => c.ok === true).length;
}

// Open by default when a check did not pass, until the user opens or closes it.
function CheckList({ setId, index, checks, card }: { setId: string; index: number; checks: Check[]; card: CardStore }) {
  const open = card.state.checksOpen[index] ?? checks.some((c) => c.ok !== true);
  return (
    <CollapsiblePrimitive.Root open={open} onOpenChange={(o) => card.store.setChecksOpen(setId, index, o)} data-testid="checks">
      <CollapsiblePrimitive.Trigger className="group flex items-center gap-1 text-xs text-muted-fg hover:text-fg">
        <ChevronRight size={12} className="transition-transform group-data-[state=open]:rotate-90" />
        回读核对：{passedChecks(checks)}/{checks.length} 项通过
      </CollapsiblePrimitive.Trigger>
      <CollapsiblePrimitive.Content>
        <ul className="mt-1 space-y-0.5 pl-4 text-xs">
          {checks.map((c, i) => (
            <li key={i} data-testid="check">
              <span className={cn("mr-1 font-semibold", c.ok === true ? "text-ok" : c.ok === false ? "text-danger" : "text-muted-fg")}>
                {c.ok === true ? "✓" : c.ok === false ? "✗" : "?"}
              </span>
              {c.item} {formatValue(c.actual)}
              {c.ok === false && `（预期 ${formatValue(c.expected)}）`}
              {c.note ? ` — ${c.note}` : ""}
            </li>
          ))}
        </ul>
      </CollapsiblePrimitive.Content>
    </CollapsiblePrimitive.Root>
  );
}

function CardActions({ card, changeSet, busy, applyBusy, onApply, onReject, onVerify, onUndo }: Required<Pick<ChangeSetCardProps, "busy" | "applyBusy">> & ChangeSetCardProps & { card: CardStore }) {
  const running = card.state.call;
  // The store turns a second click away at once, before the re-render disables the button.
  const run = (which: CardCall, action: () => Promise<unknown>) => void card.store.review(changeSet.id, which, action);
  const ops = changeSet.operations ?? [];
  if (changeSet.state === "pending" && onApply && onReject) {
    const irreversible = ops.some((op) => op.reversible === false);
    const reject = () => run("reject", onReject);
    const disabled = applyBusy || running === "reject";
    return (
      <div className="flex flex-wrap items-center gap-2 border-t border-border px-3 py-2">
        <Button variant="primary" size="sm" disabled={disabled} onClick={onApply}>全部应用</Button>
        <Button size="sm" disabled={disabled} onClick={reject}>放弃</Button>
        <span className={cn("text-xs", irreversible ? "text-warn" : "text-muted-fg")} data-testid="pending-note">
          {irreversible ? "包含无法撤销的删除操作。" : "应用之前不会对 FLOEFD 做任何写入。"}
        </span>
      </div>
    );
  }
  if (changeSet.state !== "applied" || (!onVerify && !onUndo)) return null;
  const hasUndo = ops.some((op) => op.undo !== undefined && op.undo !== null);
  const disabled = busy || running !== null;
  return (
    <div className="flex items-center gap-2 border-t border-border px-3 py-2">
      {onVerify && (
        <Tooltip label="重新从 FLOEFD 读回已应用的值">
          <Button size="sm" disabled={disabled} onClick={() => run("verify", onVerify)}>
            <RefreshCw size={13} className={running === "verify" ? "animate-spin" : undefined} />
            重新核对
          </Button>
        </Tooltip>
      )}
      {onUndo && hasUndo && (
        <Tooltip label="生成一个撤销本次变更的变更单">
          <Button size="sm" disabled={disabled} onClick={() => run("undo", onUndo)}>
            <RotateCcw size={13} className={running === "undo" ? "animate-spin" : undefined} />
            撤销
          </Button>
        </Tooltip>
      )}
    </div>
  );
}
