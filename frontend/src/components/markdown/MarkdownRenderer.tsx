// The Markdown renderer behind MarkdownView: GitHub-flavoured Markdown with math, links
// that open in the browser, images through the caller's resolver, Mermaid diagrams and
// copyable code blocks.
import "katex/dist/katex.min.css";
import "./markdown.css";
import { Check, Copy } from "lucide-react";
import { Children, isValidElement, memo, useState, type ComponentProps, type ReactElement, type ReactNode } from "react";
import ReactMarkdown, { defaultUrlTransform, type Components, type UrlTransform } from "react-markdown";
import rehypeKatex from "rehype-katex";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import { copyWithToast } from "../../chat/copy";
import type { ImageResolver, MarkdownViewProps } from "../MarkdownView";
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

function componentsFor(copy: boolean): Components {
  return {
    a: ({ node: _node, ...props }) => <a {...props} target="_blank" rel="noopener noreferrer" />,
    img: ({ node: _node, ...props }) => <img {...props} className="md-image" loading="lazy" />,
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

const withCopy = componentsFor(true);
const withoutCopy = componentsFor(false);

const Markdown = memo(function Markdown({ text, copyCode, images }: { text: string; copyCode: boolean; images?: ImageResolver }) {
  return (
    <ReactMarkdown
      remarkPlugins={remarkPlugins}
      rehypePlugins={rehypePlugins}
      components={copyCode ? withCopy : withoutCopy}
      urlTransform={urlTransformFor(images)}
    >
      {text}
    </ReactMarkdown>
  );
});

function MarkdownRenderer({ text, copyCode = false, images, className, streaming = false }: MarkdownViewProps) {
  const prepared = prepareMath(text);
  return (
    <div className={`markdown ${className ?? ""}`}>
      {streaming ? (
        splitBlocks(prepared).map((block, i) => <Markdown key={i} text={block} copyCode={copyCode} images={images} />)
      ) : (
        <Markdown text={prepared} copyCode={copyCode} images={images} />
      )}
    </div>
  );
}

export default memo(MarkdownRenderer);
