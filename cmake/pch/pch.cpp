// Anchor for the shared precompiled header; it holds no code.
