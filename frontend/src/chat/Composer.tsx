// The message box: text, attached images, send or stop, the concise toggle and voice input.
import { ImagePlus, Mic, Send, Square, X } from "lucide-react";
import { forwardRef, useRef, type ClipboardEvent, type DragEvent, type KeyboardEvent } from "react";
import { Button } from "../components/ui/button";
import { cn } from "../components/ui/cn";
import { Tooltip } from "../components/ui/tooltip";
import { MAX_IMAGES } from "./images";

export interface ComposerProps {
  text: string;
  onText: (text: string) => void;
  images: string[];
  onAddFiles: (files: File[]) => void;
  onRemoveImage: (index: number) => void;
  sending: boolean;
  onSend: () => void;
  onStop: () => void;
  concise: boolean;
  onToggleConcise: () => void;
  onVoice: () => void;
  placeholder: string;
}

export const Composer = forwardRef<HTMLTextAreaElement, ComposerProps>(function Composer(p, ref) {
  const picker = useRef<HTMLInputElement>(null);
  const canSend = p.text.trim() !== "" || p.images.length > 0;

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      p.onSend();
    }
  };
  const onPaste = (e: ClipboardEvent) => {
    const files = Array.from(e.clipboardData.items)
      .filter((i) => i.kind === "file" && i.type.startsWith("image/"))
      .map((i) => i.getAsFile())
      .filter((f): f is File => f !== null);
    if (files.length > 0) {
      e.preventDefault();
      p.onAddFiles(files);
    }
  };
  const onDrop = (e: DragEvent) => {
    if (e.dataTransfer.files.length === 0) return;
    e.preventDefault();
    p.onAddFiles(Array.from(e.dataTransfer.files));
  };

  return (
    <div className="shrink-0 border-t border-border px-4 pt-3 pb-2" data-testid="composer" onDragOver={(e) => e.preventDefault()} onDrop={onDrop}>
      <div className="rounded-xl border border-border bg-bg focus-within:border-accent">
        {p.images.length > 0 && (
          <div className="flex flex-wrap gap-2 px-3 pt-3">
            {p.images.map((src, i) => (
              <div key={i} className="relative" data-testid="attached-image">
                <img src={src} alt="附加的图片" className="h-16 w-16 rounded-md border border-border object-cover" />
                <button
                  type="button"
                  aria-label="移除图片"
                  title="移除图片"
                  className="absolute -top-1.5 -right-1.5 rounded-full border border-border bg-bg p-0.5 hover:bg-hover"
                  onClick={() => p.onRemoveImage(i)}
                >
                  <X size={11} />
                </button>
              </div>
            ))}
          </div>
        )}
        <textarea
          ref={ref}
          value={p.text}
          onChange={(e) => p.onText(e.target.value)}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
          placeholder={p.placeholder}
          rows={2}
          className="block max-h-48 min-h-12 w-full resize-none bg-transparent px-3 py-2 text-sm outline-none"
          data-testid="composer-input"
        />
        <div className="flex items-center gap-1 px-2 pb-2">
          <input
            ref={picker}
            type="file"
            accept="image/*"
            multiple
            hidden
            data-testid="image-picker"
            onChange={(e) => {
              p.onAddFiles(Array.from(e.target.files ?? []));
              e.target.value = "";
            }}
          />
          <Tooltip label="附加图片">
            <Button variant="ghost" size="icon" aria-label="附加图片" disabled={p.sending || p.images.length >= MAX_IMAGES} onClick={() => picker.current?.click()}>
              <ImagePlus size={15} />
            </Button>
          </Tooltip>
          <Tooltip label="语音输入（Windows 语音键入，Win+H）">
            <Button variant="ghost" size="icon" aria-label="语音输入" disabled={p.sending} onClick={p.onVoice}>
              <Mic size={15} />
            </Button>
          </Tooltip>
          <Tooltip label={p.concise ? "已开启简洁回答：点击切换为完整回答" : "简洁回答：回复更简短，只保留要点"}>
            <Button
              variant="ghost"
              size="sm"
              aria-pressed={p.concise}
              className={cn(p.concise && "bg-accent/15 text-accent")}
              onClick={p.onToggleConcise}
            >
              简洁
            </Button>
          </Tooltip>
          <div className="ml-auto">
            {p.sending ? (
              <Button variant="outline" size="sm" onClick={p.onStop}>
                <Square size={12} />
                停止
              </Button>
            ) : (
              <Tooltip label="发送 (Enter)">
                <Button variant="primary" size="sm" disabled={!canSend} onClick={p.onSend}>
                  <Send size={12} />
                  发送
                </Button>
              </Tooltip>
            )}
          </div>
        </div>
      </div>
      <p className="mt-1.5 text-center text-[11px] text-muted-fg">Zephlor 可能会出错，应用变更单前请仔细检查。</p>
    </div>
  );
});
