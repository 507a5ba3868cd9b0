/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_ANALYTICS_CONTAINER?: string;
  readonly VITE_ANALYTICS_SCRIPT?: string;
  // The four-digit debug passcode, the same build setting the program checks against.
  readonly VITE_DEBUG_KEY?: string;
}
