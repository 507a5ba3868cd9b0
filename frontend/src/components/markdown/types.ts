// What MarkdownView takes; shared by the view and the renderer it loads on first use.

export type ImageResolver = Record<string, string> | ((src: string) => string);

export interface MarkdownViewProps {
  text: string;
  /** Gives code blocks a copy button. */
  copyCode?: boolean;
  /** Where images are loaded from: a table of addresses or a function. */
  images?: ImageResolver;
  className?: string;
  /** The text is still growing: rendered block by block so that finished blocks stay as they are. */
  streaming?: boolean;
  /**
   * Images from other sites wait for a click: text the user did not write (an AI answer)
   * could otherwise send data to any address just by being shown.
   */
  remoteImagesOnClick?: boolean;
}
