// The WYSIWYG Markdown editor of the notes page (Milkdown's Crepe). It loads with its
// page chunk only. The editor writes Markdown in its own form, so the form it gives the
// opened note is the baseline: only Markdown that differs from it is an edit, and an
// opened note that the user does not change is never written back.
// Writing a large note out as Markdown blocks the page for a second or more, so a change
// of the document is only announced (`onTouch`, which starts the autosave again); the
// Markdown is written out when the page collects the edits: at the autosave, after a
// pause in typing, or before it leaves the note. An unchanged document is the opened
// text; a changed one is compared with the opened one block by block, writing out only
// the blocks that differ, and is written out from the Markdown of its runs of blocks
// (blockMarkdown.ts), which is prepared in short slices while the page is idle.
// A large note is opened a piece at a time (pieceMount.ts): the editor starts with its
// first piece and the rest is parsed and put in in short slices.
// Two of the editor's own plugins walk the whole document on every key: the heading ids
// (nothing here uses them; a heading still gets one when drawn) are left out, and the
// list order is kept by a plugin that looks only at the blocks a change touched.
import "@milkdown/crepe/theme/common/style.css";
import "@milkdown/crepe/theme/frame.css";
import { LanguageDescription, LanguageSupport, StreamLanguage } from "@codemirror/language";
import { languages } from "@codemirror/language-data";
import { Crepe } from "@milkdown/crepe";
import {
  EditorStateReady,
  editorStateCtx,
  editorStateOptionsCtx,
  editorStateTimerCtx,
  editorViewCtx,
  editorViewTimerCtx,
  ParserReady,
  parserCtx,
  serializerCtx,
} from "@milkdown/kit/core";
import { type Ctx, createTimer, type MilkdownPlugin, type SliceType, type TimerType } from "@milkdown/kit/ctx";
import { trailingConfig } from "@milkdown/kit/plugin/trailing";
import { type Node, Slice } from "@milkdown/kit/prose/model";
import { EditorState, Plugin, type Transaction } from "@milkdown/kit/prose/state";
import {
  bulletListSchema,
  listItemSchema,
  orderedListSchema,
  syncHeadingIdPlugin,
  syncListOrderPlugin,
} from "@milkdown/kit/preset/commonmark";
import { $prose, $view, insert } from "@milkdown/kit/utils";
import { useEffect, useRef } from "react";
import { useTheme } from "../../lib/hooks";
import { imageMarkdown, type LinkPlace } from "../../lib/notes";
import { afterPaint as whenPainted, painted } from "../../lib/paint";
import type { Theme } from "../../lib/theme";
import { prepareMath } from "../../components/markdown/mathPrepass";
import { renderMermaid } from "../../components/markdown/MermaidDiagram";
import { BlockMarkdown } from "./blockMarkdown";
import { BlockWindow } from "./blockWindow";
import { noteImageUrl, pastedImages, saveImage, saveImages } from "./images";
import { FrameQueue, makeViewsLate } from "./lateViews";
import { listItemView } from "./listItemView";
import { listOrderPlugin } from "./listOrder";
import { mountStepsAlone, PieceMount, sameBlocks, withoutScrollKeeping } from "./pieceMount";
import { sameMarkdown } from "./sameMarkdown";

// The Markdown of a large note is prepared in slices this long, this far apart: short
// enough for keys and frames to come between, close enough to be done before the autosave
// (which writes out at once whatever is not prepared yet).
const PREPARE_SLICE_MS = 10;
const PREPARE_GAP_MS = 0;
// After an edit the preparation waits for a pause in typing: a slice right after a key
// delayed the frame that shows it, and the edited run is written when it is collected.
const PREPARE_AFTER_EDIT_MS = 300;

// A note opens with its first piece of at least this many characters (about a screenful:
// parsing 3000 took 150-250 ms, a single task); the rest goes in one piece per frame, each
// sized to take about MOUNT_SLICE_MS to parse, build and lay out (painting comes on top).
// The pieces start at the least size: the one after the opening frame is drawn is sized
// before any is timed, and one of 1000 characters there took 50-130 ms.
const FIRST_PIECE_CHARS = 1000;
const MOUNT_SLICE_MS = 30;
const PIECE_CHARS = { least: 200, most: 20000 };
// Pieces wait while the user types or clicks (a piece and its drawing would delay the
// key's frame, or the opening of another note clicked in the list) and while the editor
// is kept under the open one (they would slow the open one's frames).
const INPUT_PAUSE_MS = 500;
const KEPT_PAUSE_MS = 250;

const PLACEHOLDER = "开始书写，或输入 / 插入标题、表格、代码、Mermaid 和图片";

// Mermaid has no grammar among CodeMirror's languages; it is plain text to edit.
const MERMAID = LanguageDescription.of({
  name: "Mermaid",
  alias: ["mermaid"],
  load: async () => new LanguageSupport(StreamLanguage.define({ token: (s) => (s.skipToEnd(), null) })),
});

async function upload(file: File): Promise<string> {
  const path = await saveImage(file);
  if (path === null) throw new Error("image not saved");
  return encodeURI(path);
}

/** The Markdown `doc` put in at the selection, as the editor's own `insert` puts it. */
function insertion(state: EditorState, doc: Node): Transaction {
  const { openStart, openEnd } = state.selection.content();
  return state.tr.replaceSelection(new Slice(doc.content, openStart, openEnd));
}

function diagramPreview(source: string, theme: Theme, apply: (value: HTMLElement) => void): void {
  const box = document.createElement("div");
  box.className = "note-diagram";
  box.title = "点击编辑图表源码";
  // A click on the drawing opens the block's source.
  box.addEventListener("click", () => {
    box.closest(".milkdown-code-block")?.querySelector<HTMLButtonElement>(".preview-toggle-button")?.click();
  });
  renderMermaid(source, theme).then(
    (svg) => {
      box.innerHTML = svg;
      apply(box);
    },
    () => {
      box.textContent = "Could not render diagram";
      box.classList.add("note-diagram-error");
      apply(box);
    },
  );
}

// The editor is made in stages that run one after another in a single task, which held
// the page for 150-250 ms. The note's first piece is parsed once the parser is ready, and
// the task ends there: a frame is drawn (a task queued at once often runs before the
// frame), and the editor's state and view are made in the next task: they take 10-45 ms
// together, and a frame between them cost the opening 40-70 ms more.
const ParsedFirst = createTimer("ParsedFirst");
const ViewsLate = createTimer("ViewsLate");

/** Runs `run` once `after` is reached, before the stage whose timers are `stage` goes on. */
function beforeStage(
  stage: SliceType<TimerType[]>,
  after: TimerType,
  timer: TimerType,
  run: (ctx: Ctx) => void | Promise<void>,
): MilkdownPlugin {
  return (ctx) => {
    ctx.record(timer);
    ctx.update(stage, (timers) => [...timers, timer]);
    return async () => {
      await ctx.wait(after);
      await run(ctx);
      ctx.done(timer);
      return () => void ctx.clearTimer(timer);
    };
  };
}

/**
 * Keeps a kept editor (under the open one, still drawn) out of keyboard reach, or gives
 * the open one back. Hiding it instead would restyle or lay out its whole note each time,
 * which takes seconds for a large one.
 */
function setKept(editor: HTMLElement, kept: boolean): void {
  if (!kept) {
    editor.removeAttribute("tabindex");
    return;
  }
  editor.tabIndex = -1;
  const focused = document.activeElement;
  if (focused instanceof HTMLElement && editor.contains(focused)) focused.blur();
}

export default function LiveEditor({ initial, zoom, hidden = false, afterPaint = false, onEdit, onTouch, onLateLinks, addCollector }: {
  initial: string;
  zoom: number;
  /** Made after the next paint: the first editor comes with the page's note header. */
  afterPaint?: boolean;
  /** Kept under the open editor, laid out and drawn, so showing it again is immediate. */
  hidden?: boolean;
  /** Takes an edit; false when it was not taken (the note is no longer open). */
  onEdit: (text: string) => boolean;
  /** Says that the document changed since it was last reported. */
  onTouch: () => void;
  /** Takes the links of images saved once the note is no longer open in this editor. */
  onLateLinks: (links: string, place: LinkPlace | null) => void;
  /** Registers the function that reports held-back edits now; answers its removal. */
  addCollector: (collect: () => void) => () => void;
}) {
  const host = useRef<HTMLDivElement>(null);
  const theme = useTheme();
  const themeRef = useRef(theme);
  themeRef.current = theme;
  const editRef = useRef(onEdit);
  editRef.current = onEdit;
  const touchRef = useRef(onTouch);
  touchRef.current = onTouch;
  const lateRef = useRef(onLateLinks);
  lateRef.current = onLateLinks;
  const hiddenRef = useRef(hidden);
  hiddenRef.current = hidden;
  const windowRef = useRef<BlockWindow | null>(null);

  useEffect(() => {
    const root = host.current;
    if (!root) return;
    let alive = true;
    // The note as parsed so far (set once the editor is made), the slice being put in
    // while it is dispatched, the document last written out, and the Markdown last
    // reported (null: none, the opened text stands).
    let mount: PieceMount | null = null;
    let firstPiece: Node | null = null;
    let ready = false;
    let mounting: Transaction | null = null;
    let seen: Node | null = null;
    let reported: string | null = null;
    // The Markdown parser and writer, kept for images saved once the editor is gone.
    let parse: ((markdown: string) => Node) | null = null;
    let serializer: ((doc: Node) => string) | null = null;
    const crepe = new Crepe({
      root,
      // The first piece goes in below, in place of this.
      defaultValue: "",
      // The list items are drawn by a plain view (listItemView.ts).
      features: { [Crepe.Feature.ListItem]: false },
      featureConfigs: {
        [Crepe.Feature.Placeholder]: { text: PLACEHOLDER, mode: "doc" },
        // The engine's own caret, as in any text field: a drawn caret blinks on top of the
        // engine's (hidden but still blinking) one, which doubles the repaints while idle.
        [Crepe.Feature.Cursor]: { virtual: false },
        [Crepe.Feature.CodeMirror]: {
          languages: [...languages, MERMAID],
          previewOnlyByDefault: true,
          previewLabel: "预览",
          renderPreview: (language, content, apply) => {
            if (language.toLowerCase() !== "mermaid") return null;
            diagramPreview(content, themeRef.current, apply);
            return undefined;
          },
        },
        [Crepe.Feature.ImageBlock]: {
          onUpload: upload,
          blockOnUpload: upload,
          inlineOnUpload: upload,
          proxyDomURL: noteImageUrl,
        },
      },
    });
    crepe.editor.config((ctx) => {
      // The first piece, parsed before the editor's state is made (below).
      ctx.set(editorStateOptionsCtx, (options) => ({ ...options, doc: firstPiece ?? undefined }));
      // An empty paragraph the editor adds after a closing list would come between two
      // pieces: it is added once the whole note is in.
      ctx.update(trailingConfig.key, (config) => ({
        ...config,
        shouldAppend: (last, state) => mount !== null && mount.complete && config.shouldAppend(last, state),
      }));
    });
    const view = () => crepe.editor.ctx.get(editorViewCtx);
    const serialize = (doc: Node) => (serializer ?? crepe.editor.ctx.get(serializerCtx))(doc);
    const writer = new BlockMarkdown(serialize);
    let preparing = 0;
    // Prepares the Markdown of the current document a slice at a time, until it is all
    // written; started again by every change.
    const prepare = (delay = PREPARE_GAP_MS) => {
      window.clearTimeout(preparing);
      preparing = window.setTimeout(() => {
        if (!alive || !ready) return;
        if (!writer.prepare(view().state.doc, PREPARE_SLICE_MS)) prepare();
      }, delay);
    };
    // Every slice makes a new document, so the last one written out stands for the same
    // slices put in.
    // The note's text for `doc`, or null while it shows the note as opened. The document
    // also changes when the editor re-renders a block (a diagram drawn): only a different
    // Markdown is an edit, and back to the opened Markdown (undone) is back to the opened
    // text. Until the whole note is in, both stand for the part shown.
    const editedText = (doc: Node, at: PieceMount): string | null => {
      const opened = at.opened(doc);
      if (sameBlocks(opened, doc) || sameMarkdown(opened, doc, writer)) return null;
      return at.noteText(writer.markdown(doc));
    };
    const report = (doc: Node) => {
      if (!alive || !ready || mount === null || doc === seen) return;
      seen = doc;
      const markdown = editedText(doc, mount);
      if (markdown === null) {
        if (reported !== null && editRef.current(initial)) reported = null;
        return;
      }
      if (markdown !== reported && editRef.current(markdown)) reported = markdown;
    };
    const collect = () => {
      if (alive && ready) report(view().state.doc);
    };
    const noteText = (doc: Node, at: PieceMount) => editedText(doc, at) ?? initial;
    // The state the note was left in, with the images linked since, and the document it
    // came from: while the editor is kept under the open one, its own document.
    let left: { from: Node; state: EditorState } | null = null;
    // Images saved: into the document while the note is open here, else to the page with
    // the note's text as left here and as it is with the images put in where the caret was.
    const linkImages = (markdown: string) => {
      if (alive && ready && !hiddenRef.current) {
        crepe.editor.action(insert(markdown));
        return;
      }
      const shown = alive && ready ? view().state : null;
      const from = shown?.doc ?? left?.from;
      const state = left !== null && left.from === from ? left.state : shown;
      if (!state || !from || !parse || !mount) {
        lateRef.current(markdown, null);
        return;
      }
      const tr = insertion(state, parse(markdown));
      left = { from, state: EditorState.create({ doc: tr.doc, selection: tr.selection }) };
      lateRef.current(markdown, { held: noteText(state.doc, mount), placed: noteText(tr.doc, mount) });
    };
    let pieceChars = PIECE_CHARS.least;
    let mountFrame = 0;
    let mountTimer = 0;
    let lastInput = -Infinity;
    const onInput = () => {
      lastInput = performance.now();
    };
    window.addEventListener("keydown", onInput, true);
    window.addEventListener("pointerdown", onInput, true);
    // The next piece, right after a frame is drawn, so that each frame draws one piece.
    const mountNext = () => {
      mountFrame = requestAnimationFrame(() => {
        mountTimer = window.setTimeout(() => {
          if (!alive || mount === null || mount.complete) return;
          const pause = lastInput + INPUT_PAUSE_MS - performance.now();
          if (pause > 0 || hiddenRef.current) {
            mountTimer = window.setTimeout(mountNext, Math.max(pause, hiddenRef.current ? KEPT_PAUSE_MS : 0));
            return;
          }
          const started = performance.now();
          mounting = mount.step(view().state, pieceChars);
          try {
            withoutScrollKeeping(view().dom, () => view().dispatch(mounting!));
          } finally {
            mounting = null;
          }
          // Laid out now, so that the piece is sized by all it costs: left to the frame, the
          // layout of a piece sized by its parse alone took 90-220 ms.
          void view().dom.offsetHeight;
          const took = Math.max(performance.now() - started, 1);
          pieceChars = Math.min(Math.max((pieceChars * MOUNT_SLICE_MS) / took, PIECE_CHARS.least), PIECE_CHARS.most);
          if (mount.complete) {
            prepare();
            windowRef.current?.schedule();
          } else mountNext();
        }, 0);
      });
    };
    // Removed before the editor is created, so they never run.
    void crepe.editor.remove([syncHeadingIdPlugin, syncListOrderPlugin]);
    crepe.editor.use(
      $prose((ctx) =>
        listOrderPlugin(() => ({
          bulletList: bulletListSchema.type(ctx),
          orderedList: orderedListSchema.type(ctx),
          listItem: listItemSchema.type(ctx),
        })),
      ),
    );
    crepe.editor.use(
      $prose(
        () =>
          new Plugin({
            view: () => ({
              update: (view, before) => {
                if (!alive || !ready || mounting !== null || view.state.doc === before.doc) return;
                touchRef.current();
                prepare(PREPARE_AFTER_EDIT_MS);
              },
            }),
          }),
      ),
    );
    crepe.editor.use($prose(() => mountStepsAlone(() => mounting)));
    // Only the blocks of a long note near the view and the caret are laid out (blockWindow.ts).
    crepe.editor.use(
      $prose(
        () =>
          new Plugin({
            state: {
              init: () => null,
              apply: (tr, value) => {
                if (tr.docChanged || tr.selectionSet) windowRef.current?.beforeDraw(tr);
                return value;
              },
            },
            view: () => ({ update: (view) => windowRef.current?.afterDraw(view) }),
          }),
      ),
    );
    crepe.editor.use($view(listItemSchema.node, () => listItemView));
    crepe.editor.use(
      beforeStage(editorStateTimerCtx, ParserReady, ParsedFirst, async (ctx) => {
        parse = ctx.get(parserCtx);
        mount = new PieceMount(prepareMath(initial), parse);
        firstPiece = mount.first(FIRST_PIECE_CHARS);
        await painted();
      }),
    );
    // The features' views are made after the editor is shown, one per frame (lateViews.ts).
    const lateViews = new FrameQueue();
    crepe.editor.use(
      beforeStage(editorViewTimerCtx, EditorStateReady, ViewsLate, (ctx) =>
        makeViewsLate(ctx.get(editorStateCtx).plugins, lateViews),
      ),
    );
    const removeCollector = addCollector(collect);
    // Pasted images are uploaded like dropped ones; pasted text with backslash math is
    // converted before it goes in.
    const onPaste = (e: ClipboardEvent) => {
      const data = e.clipboardData;
      if (!data) return;
      const images = pastedImages(data);
      if (images) {
        e.preventDefault();
        e.stopPropagation();
        void images.then(saveImages).then((paths) => {
          if (paths.length) linkImages(imageMarkdown(paths));
        });
        return;
      }
      const text = data.getData("text/plain");
      const converted = text && prepareMath(text);
      if (converted && converted !== text) {
        e.preventDefault();
        e.stopPropagation();
        crepe.editor.action(insert(converted));
      }
    };
    root.addEventListener("paste", onPaste, true);
    // Made unless removed before its turn (then there is nothing to destroy).
    let created = false;
    const create = () => {
      if (!alive) return;
      created = true;
      void crepe.create().then(() => {
        if (!alive) return;
        ready = true;
        serializer = crepe.editor.ctx.get(serializerCtx);
        seen = view().state.doc;
        setKept(view().dom, hiddenRef.current);
        windowRef.current = new BlockWindow(
          root,
          root.parentElement!,
          () => (alive ? view() : null),
          () => alive && !!mount?.complete && !hiddenRef.current,
        );
        if (mount?.complete) {
          prepare();
          windowRef.current.schedule();
        } else mountNext();
      });
    };
    const cancelCreate = afterPaint ? whenPainted(create) : (create(), () => {});
    return () => {
      // What the pause in typing has not reported yet (taken only while this is the
      // open note: a note deleted or left earlier takes nothing).
      collect();
      if (ready && left?.from !== view().state.doc) left = { from: view().state.doc, state: view().state };
      alive = false;
      window.clearTimeout(preparing);
      cancelAnimationFrame(mountFrame);
      window.clearTimeout(mountTimer);
      window.removeEventListener("keydown", onInput, true);
      window.removeEventListener("pointerdown", onInput, true);
      removeCollector();
      root.removeEventListener("paste", onPaste, true);
      lateViews.stop();
      windowRef.current?.destroy();
      windowRef.current = null;
      cancelCreate();
      if (created) void crepe.destroy();
    };
    // One editor per opened note: the page keys this component by the note.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const editor = host.current?.querySelector<HTMLElement>(".ProseMirror");
    if (editor) setKept(editor, hidden);
    if (!hidden) windowRef.current?.schedule();
  }, [hidden]);

  // The text's size changes every block's height.
  const zoomed = useRef(zoom);
  useEffect(() => {
    if (zoomed.current === zoom) return;
    zoomed.current = zoom;
    windowRef.current?.relayout();
  }, [zoom]);

  // Each editor scrolls on its own, so a kept one comes back where it was left; the
  // open one lies on top of the kept ones and covers them.
  return (
    <div
      className="absolute inset-0 overflow-auto bg-bg"
      style={{ zIndex: hidden ? 0 : 1 }}
      aria-hidden={hidden || undefined}
    >
      <div
        ref={host}
        data-testid={hidden ? undefined : "note-live"}
        className="note-live h-full"
        style={{ ["--crepe-base-font-size" as string]: `${16 * zoom}px` }}
      />
    </div>
  );
}
