// Usage analytics through a tag manager. Its script is downloaded code that would run
// with access to every command, so it is loaded only when the build names both the
// container and an https script address; otherwise nothing is inserted or recorded.

declare global {
  interface Window {
    dataLayer?: unknown[];
  }
}

const container: string = import.meta.env.VITE_ANALYTICS_CONTAINER ?? "";
const script: string = import.meta.env.VITE_ANALYTICS_SCRIPT ?? "";

export const analyticsEnabled = container !== "" && script.startsWith("https://");

export function track(event: string, fields: Record<string, unknown> = {}): void {
  if (!analyticsEnabled || !window.dataLayer) return;
  window.dataLayer.push({ event, ...fields });
}

export function startAnalytics(): void {
  if (!analyticsEnabled || window.dataLayer) return;
  const layer: unknown[] = (window.dataLayer = []);
  // The tag function records its arguments object, as the tag manager expects.
  function gtag(..._args: unknown[]) {
    // eslint-disable-next-line prefer-rest-params
    layer.push(arguments);
  }
  gtag("js", new Date());
  layer.push({ "gtm.start": Date.now(), event: "gtm.js" });
  const tag = document.createElement("script");
  tag.async = true;
  tag.src = `${script}${script.includes("?") ? "&" : "?"}id=${encodeURIComponent(container)}`;
  document.head.appendChild(tag);
  track("app_open");
}

/** One view of a page, as the app's own address. */
export function trackPageView(page: string): void {
  track("page_view", { page_title: page, page_location: `app://zephlor/${page}`, page_path: `/${page}` });
}
