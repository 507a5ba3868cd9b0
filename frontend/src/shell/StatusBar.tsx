import { CircleAlert, CircleCheck, CircleX, Loader2, RefreshCw, RotateCcw, Unplug } from "lucide-react";
import { Tooltip } from "../components/ui/tooltip";
import { bridgeDetail, bridgeLabel, bridgeSpins, canReconnect, canRestart, openDocument, type BridgeState } from "../lib/bridge";

function StateIcon({ state }: { state: BridgeState }) {
  if (bridgeSpins(state)) return <Loader2 size={14} className="spin" />;
  switch (state.state) {
    case "attached":
      return <CircleCheck size={14} className="text-ok" />;
    case "stuck":
      return <CircleAlert size={14} className="text-warn" />;
    case "failed":
      return <CircleX size={14} className="text-danger" />;
    default:
      return <Unplug size={14} className="text-muted-fg" />;
  }
}

const iconButton =
  "inline-flex h-5 w-5 items-center justify-center rounded outline-none hover:bg-hover disabled:opacity-40 disabled:hover:bg-transparent";

export function StatusBar({ bridge, reconnecting, onReconnect, onRestart }: {
  bridge: BridgeState;
  reconnecting: boolean;
  onReconnect: () => void;
  onRestart: () => void;
}) {
  const detail = bridgeDetail(bridge);
  const reconnectable = canReconnect(bridge);
  const document = openDocument(bridge);
  return (
    <footer className="flex h-7 shrink-0 items-center gap-2 border-t border-border bg-panel px-2 text-xs text-muted-fg">
      <Tooltip label="FLOEFD 桥接程序" side="top">
        <span className="flex shrink-0 items-center gap-1.5 text-fg" tabIndex={0}>
          <StateIcon state={bridge} />
          <span id="bridge-state" data-state={bridge.state}>
            {bridgeLabel(bridge)}
          </span>
        </span>
      </Tooltip>
      <Tooltip label={reconnectable ? "重新连接 FLOEFD" : "桥接程序空闲后才能重新连接"} side="top">
        {/* The wrapper keeps the tooltip working while the button is disabled. */}
        <span className="inline-flex">
          <button
            type="button"
            className={iconButton}
            aria-label="重新连接 FLOEFD"
            data-testid="reconnect"
            disabled={!reconnectable || reconnecting}
            onClick={onReconnect}
          >
            <RefreshCw size={12} className={reconnecting ? "spin" : undefined} />
          </button>
        </span>
      </Tooltip>
      {detail && (
        <span className="min-w-0 truncate" title={detail} id="bridge-detail">
          {detail}
        </span>
      )}
      {canRestart(bridge) && (
        <Tooltip label="重启桥接程序" side="top">
          <button type="button" className={iconButton} aria-label="重启桥接程序" data-testid="restart" onClick={onRestart}>
            <RotateCcw size={12} />
          </button>
        </Tooltip>
      )}
      <span className="ml-auto min-w-0 truncate pl-4" title={document || undefined} data-testid="open-document">
        {document || "未打开模型"}
      </span>
    </footer>
  );
}
