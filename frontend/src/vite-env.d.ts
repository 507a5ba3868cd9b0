/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_ANALYTICS_CONTAINER?: string;
  readonly VITE_ANALYTICS_SCRIPT?: string;
  readonly VITE_DEBUG_PASSCODE?: string;
}
