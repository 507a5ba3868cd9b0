// The Markdown renderer behind MarkdownView: GitHub-flavoured Markdown with math, links
// that open in the browser, images through the caller's resolver, Mermaid diagrams and
// copyable code blocks.
import "katex/dist/katex.min.css";
import "./markdown.css";
import { Check, Copy, ImageIcon } from "lucide-react";
import { Children, isValidElement, memo, useState, type ComponentProps, type ReactElement, type ReactNode } from "react";
import ReactMarkdown, { defaultUrlTransform, type Components, type UrlTransform } from "react-markdown";
import rehypeKatex from "rehype-katex";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import { copyWithToast } from "../copy";
import type { ImageResolver, MarkdownViewProps } from "./types";
import { MermaidDiagram } from "./MermaidDiagram";
import { splitBlocks } from "./blocks";
import { prepareMath } from "./mathPrepass";

const remarkPlugins = [remarkGfm, remarkMath];
const rehypePlugins = [rehypeKatex];

function resolveImage(src: string, images: ImageResolver | undefined): string {
  if (!images) return src;
  return typeof images === "function" ? images(src) : (images[src] ?? src);
}

// Images may also come from data URLs and the notes scheme; everything else follows the
// renderer's own safe-address rule.
const SAFE_IMAGE = /^(data:image\/|blob:|note:|https?:)/i;

function urlTransformFor(images: ImageResolver | undefined): UrlTransform {
  return (url, key, node) => {
    if (key === "src" && node.tagName === "img") {
      const resolved = resolveImage(url, images);
      return SAFE_IMAGE.test(resolved) ? resolved : defaultUrlTransform(resolved);
    }
    return defaultUrlTransform(url);
  };
}

/** The host of an image address that leaves the page's own origin over the network; null for any other. */
function remoteHost(src: string): string | null {
  try {
    const url = new URL(src, document.baseURI);
    return /^https?:$/.test(url.protocol) && url.origin !== location.origin ? url.host : null;
  } catch {
    return null;
  }
}

function RemoteImage(props: ComponentProps<"img"> & { host: string }) {
  const { host, ...img } = props;
  const [shown, setShown] = useState(false);
  if (shown) return <img {...img} className="md-image" />;
  return (
    <button type="button" className="md-remote-image" title={img.src} onClick={() => setShown(true)}>
      <ImageIcon size={14} aria-hidden />
      <span>点击加载来自 {host} 的图片</span>
    </button>
  );
}

function codeText(children: ReactNode): string {
  return Children.toArray(children).map((c) => (typeof c === "string" ? c : "")).join("");
}

function CodeBlock({ language, text, copy, children }: { language: string; text: string; copy: boolean; children: ReactNode }) {
  const [copied, setCopied] = useState(false);
  const onCopy = async () => {
    if (await copyWithToast(text)) {
      setCopied(true);
      setTimeout(() => setCopied(false), 2000);
    }
  };
  return (
    <div className="md-code group relative" data-language={language || undefined} data-copy={copy || undefined}>
      {copy && (
        <button
          type="button"
          className="absolute top-1.5 right-1.5 rounded p-1 text-muted-fg opacity-60 hover:bg-hover hover:opacity-100"
          aria-label="复制代码"
          title="复制代码"
          onClick={onCopy}
        >
          {copied ? <Check size={13} /> : <Copy size={13} />}
        </button>
      )}
      <pre>{children}</pre>
    </div>
  );
}

function componentsFor(copy: boolean, remoteOnClick: boolean): Components {
  return {
    a: ({ node: _node, ...props }) => <a {...props} target="_blank" rel="noopener noreferrer" />,
    img: ({ node: _node, ...props }) => {
      const host = remoteOnClick && typeof props.src === "string" ? remoteHost(props.src) : null;
      if (host !== null) return <RemoteImage {...props} host={host} />;
      return <img {...props} className="md-image" loading="lazy" />;
    },
    pre: ({ children }) => {
      const child = Children.toArray(children)[0];
      const code = isValidElement(child) ? (child as ReactElement<ComponentProps<"code">>) : null;
      const className = code?.props.className ?? "";
      const language = /language-(\S+)/.exec(className)?.[1] ?? "";
      const text = codeText(code?.props.children).replace(/\n$/, "");
      if (language.toLowerCase() === "mermaid") return <MermaidDiagram source={text} />;
      return (
        <CodeBlock language={language} text={text} copy={copy}>
          {children}
        </CodeBlock>
      );
    },
  };
}

// Made once for each combination, so that memoised blocks keep their components.
const COMPONENTS = [false, true].map((copy) => [false, true].map((remoteOnClick) => componentsFor(copy, remoteOnClick)));

interface BlockProps {
  text: string;
  copyCode: boolean;
  images?: ImageResolver;
  remoteImagesOnClick: boolean;
}

const Markdown = memo(function Markdown({ text, copyCode, images, remoteImagesOnClick }: BlockProps) {
  return (
    <ReactMarkdown
      remarkPlugins={remarkPlugins}
      rehypePlugins={rehypePlugins}
      components={COMPONENTS[Number(copyCode)][Number(remoteImagesOnClick)]}
      urlTransform={urlTransformFor(images)}
    >
      {text}
    </ReactMarkdown>
  );
});

function MarkdownRenderer(props: MarkdownViewProps) {
  const { text, copyCode = false, images, className, streaming = false, remoteImagesOnClick = false } = props;
  const prepared = prepareMath(text);
  const block = { copyCode, images, remoteImagesOnClick };
  return (
    <div className={`markdown ${className ?? ""}`}>
      {streaming ? (
        splitBlocks(prepared).map((part, i) => <Markdown key={i} text={part} {...block} />)
      ) : (
        <Markdown text={prepared} {...block} />
      )}
    </div>
  );
}

export default memo(MarkdownRenderer);
