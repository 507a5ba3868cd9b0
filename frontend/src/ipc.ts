// The one way pages talk to the back end: commands with JSON or raw bytes, per-call
// event channels, application events and the window operations. The transport is
// chosen at run time: the desktop window's message handler, or the HTTP test host
// (POST per call, one server-sent event stream for everything coming back).

export type Json = unknown;

// Everything the back end sends, in the order it sent it.
type Item =
  | { k: "reply"; id: number; ok: boolean; v: Json }
  | { k: "ch"; ch: number; i: number; v: Json }
  | { k: "end"; ch: number; i: number }
  | { k: "ev"; e: string; v: Json };

interface HostBridge {
  kind: string;
  post(message: string): void;
  attach(handler: (items: Item[]) => void): void;
}

declare global {
  interface Window {
    __ZEPHLOR_IPC__?: HostBridge;
  }
}

export class Channel<T = Json> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};
  private next = 0;
  private held = new Map<number, T>();
  private total: number | null = null;

  constructor() {
    this.id = nextId++;
    channels.set(this.id, this as Channel<Json> as Channel<unknown>);
  }

  // Sent to the back end as its channel argument.
  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }

  /** @internal */
  deliver(index: number, message: T): void {
    if (index < this.next) return;
    this.held.set(index, message);
    while (this.held.has(this.next)) {
      const m = this.held.get(this.next) as T;
      this.held.delete(this.next);
      this.next++;
      this.onmessage(m);
    }
    this.releaseIfDone();
  }

  /** @internal */
  end(total: number): void {
    this.total = total;
    this.releaseIfDone();
  }

  // The back end ends a call's channels before its reply, so a channel still without
  // its end mark when the call settles was never opened (say, the call was rejected
  // before its channel argument was read) and nothing more will arrive on it.
  /** @internal */
  settled(): void {
    if (this.total === null) channels.delete(this.id);
  }

  private releaseIfDone(): void {
    if (this.total !== null && this.next >= this.total) channels.delete(this.id);
  }
}

// The channels a call's arguments carry, at any depth.
function channelsOf(args: unknown): Channel<unknown>[] {
  const found: Channel<unknown>[] = [];
  const seen = new Set<unknown>();
  const stack: unknown[] = [args];
  while (stack.length) {
    const value = stack.pop();
    if (value === null || typeof value !== "object" || seen.has(value)) continue;
    seen.add(value);
    if (value instanceof Channel) found.push(value);
    else if (!ArrayBuffer.isView(value) && !(value instanceof ArrayBuffer)) stack.push(...Object.values(value));
  }
  return found;
}

export type InvokeArgs = Record<string, unknown> | Uint8Array | ArrayBuffer;
export interface InvokeOptions {
  headers?: Record<string, string>;
}

let nextId = 1;
const channels = new Map<number, Channel<unknown>>();
interface PendingCall {
  resolve: (v: Json) => void;
  reject: (e: Json) => void;
  channels: Channel<unknown>[];
}
const pending = new Map<number, PendingCall>();
const listeners = new Map<string, Map<number, (payload: Json) => void>>();

function receive(items: Item[]): void {
  for (const item of items) {
    switch (item.k) {
      case "reply": {
        const call = pending.get(item.id);
        if (call) settle(item.id, call, item.ok, item.v);
        break;
      }
      case "ch":
        channels.get(item.ch)?.deliver(item.i, item.v);
        break;
      case "end":
        channels.get(item.ch)?.end(item.i);
        break;
      case "ev":
        for (const fn of [...(listeners.get(item.e)?.values() ?? [])]) fn(item.v);
        break;
    }
  }
}

function settle(id: number, call: PendingCall, ok: boolean, value: Json): void {
  pending.delete(id);
  for (const channel of call.channels) channel.settled();
  (ok ? call.resolve : call.reject)(value);
}

function base64(bytes: Uint8Array): string {
  let text = "";
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) {
    text += String.fromCharCode(...bytes.subarray(i, i + step));
  }
  return btoa(text);
}

// ---- transports ----------------------------------------------------------------------

const TOKEN_KEY = "zephlor.host-token";

function httpHost(): HostBridge {
  const params = new URLSearchParams(location.search);
  const fromUrl = params.get("token");
  if (fromUrl) sessionStorage.setItem(TOKEN_KEY, fromUrl);
  const token = fromUrl ?? sessionStorage.getItem(TOKEN_KEY) ?? "";
  const client = crypto.randomUUID();
  let handler: ((items: Item[]) => void) | null = null;
  const queued: Item[] = [];
  let ready!: () => void;
  const open = new Promise<void>((r) => (ready = r));
  const source = new EventSource(`/__ipc/events?client=${client}&token=${encodeURIComponent(token)}`);
  source.addEventListener("hello", () => ready());
  source.onmessage = (e) => {
    const items = JSON.parse(e.data) as Item[];
    if (handler) handler(items);
    else queued.push(...items);
  };
  return {
    kind: "http",
    post(message: string) {
      void open.then(() =>
        fetch(`/__ipc/call`, {
          method: "POST",
          headers: { "content-type": "application/json", "x-zephlor-token": token, "x-zephlor-client": client },
          body: message,
        }).then((r) => {
          if (!r.ok) failAll(`IPC request refused: ${r.status}`);
        }, (e) => failAll(String(e))),
      );
    },
    attach(fn) {
      handler = fn;
      if (queued.length) fn(queued.splice(0));
    },
  };
}

function failAll(reason: string): void {
  for (const [id, call] of pending) settle(id, call, false, reason);
}

const host: HostBridge = window.__ZEPHLOR_IPC__ ?? httpHost();
host.attach(receive);

export const transportKind = host.kind;

// ---- commands ------------------------------------------------------------------------

export function invoke<T = Json>(cmd: string, args: InvokeArgs = {}, options: InvokeOptions = {}): Promise<T> {
  const id = nextId++;
  let message: string;
  if (args instanceof Uint8Array || args instanceof ArrayBuffer) {
    const bytes = args instanceof Uint8Array ? args : new Uint8Array(args);
    const headers: Record<string, string> = {};
    for (const [k, v] of Object.entries(options.headers ?? {})) headers[k.toLowerCase()] = v;
    message = JSON.stringify({ id, cmd, bytes: base64(bytes), headers });
  } else {
    message = JSON.stringify({ id, cmd, args });
  }
  return new Promise<T>((resolve, reject) => {
    const call: PendingCall = { resolve: resolve as (v: Json) => void, reject, channels: channelsOf(args) };
    pending.set(id, call);
    try {
      host.post(message);
    } catch (e) {
      settle(id, call, false, String(e));
    }
  });
}

// ---- application events --------------------------------------------------------------

export type UnlistenFn = () => void;

export function listen<T = Json>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  const id = nextId++;
  let map = listeners.get(event);
  if (!map) listeners.set(event, (map = new Map()));
  map.set(id, handler as (payload: Json) => void);
  return Promise.resolve(() => unlisten(event, id));
}

function unlisten(event: string, id: number): void {
  listeners.get(event)?.delete(id);
}

// ---- window and application ----------------------------------------------------------

export type ResizeDirection =
  | "North" | "South" | "East" | "West" | "NorthEast" | "NorthWest" | "SouthEast" | "SouthWest";

export const appWindow = {
  minimize: () => invoke<null>("__window:minimize"),
  toggleMaximize: () => invoke<null>("__window:toggle_maximize"),
  close: () => invoke<null>("__window:close"),
  startDragging: () => invoke<null>("__window:start_dragging"),
  startResizeDragging: (direction: ResizeDirection) => invoke<null>("__window:start_resize_dragging", { direction }),
  isMaximized: () => invoke<boolean>("__window:is_maximized"),
  onResized: (handler: (size: { width: number; height: number }) => void) =>
    listen<{ width: number; height: number }>("__window:resized", handler),
};

export const getVersion = () => invoke<string>("__app:version");

// The address under which the web view loads a file of the notes folder.
export function convertFileSrc(path: string, scheme = "note"): string {
  const encoded = encodeURIComponent(path);
  return host.kind === "http" ? `${location.origin}/__scheme/${scheme}/${encoded}` : `${scheme}://localhost/${encoded}`;
}
