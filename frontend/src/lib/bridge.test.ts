import { describe, expect, it } from "vitest";
import { bridgeDetail, bridgeLabel, canReconnect, canRestart, nextShownState, openDocument, type BridgeState } from "./bridge";

describe("bridge state display", () => {
  const cases: [BridgeState, string, string, boolean, boolean][] = [
    [{ state: "starting" }, "正在启动", "", false, false],
    [{ state: "attached", version: "2025.1", project: "Default", document: "/m/box.prt" }, "已连接", "2025.1 · Default", true, false],
    [{ state: "attached", version: "", project: "P" }, "已连接", "P", true, false],
    [{ state: "busy", operation: "change.apply" }, "工作中", "change.apply", false, false],
    [{ state: "stuck", hint: "close the dialog" }, "无响应", "close the dialog", false, true],
    [{ state: "failed", message: "exited" }, "桥接程序出错", "exited", false, true],
    [{ state: "detached", reason: "no FLOEFD" }, "未连接", "no FLOEFD", true, false],
  ];
  it.each(cases)("%j", (state, label, detail, reconnect, restart) => {
    expect(bridgeLabel(state)).toBe(label);
    expect(bridgeDetail(state)).toBe(detail);
    expect(canReconnect(state)).toBe(reconnect);
    expect(canRestart(state)).toBe(restart);
  });

  it("shows the document only while attached", () => {
    expect(openDocument({ state: "attached", document: "/m/a.prt" })).toBe("/m/a.prt");
    expect(openDocument({ state: "attached" })).toBe("");
    expect(openDocument({ state: "detached", document: "/m/a.prt" })).toBe("");
  });
});

describe("the document across the busy overlay", () => {
  const attached: BridgeState = { state: "attached", version: "2025.1", project: "P", document: "/m/box.prt" };
  const busy: BridgeState = { state: "busy", operation: "get_default_solid" };
  // Each case: the states as they arrive, and the document shown after the last one.
  const cases: [string, BridgeState[], string][] = [
    ["a call over the attached model keeps it", [attached, busy], "/m/box.prt"],
    ["so does the next call while still busy", [attached, busy, { state: "busy", operation: "list_features" }], "/m/box.prt"],
    ["the call ends attached", [attached, busy, attached], "/m/box.prt"],
    ["a call over no model shows none", [{ state: "attached", project: "P" }, busy], ""],
    ["a call over a detached bridge shows none", [{ state: "detached", reason: "gone" }, busy], ""],
    ["a busy start shows none", [{ state: "starting" }, busy], ""],
    ["the model closed by the call is gone after it", [attached, busy, { state: "attached", project: "P" }, busy], ""],
    ["stuck is not busy", [attached, busy, { state: "stuck", operation: "x", hint: "h" }], ""],
  ];
  it.each(cases)("%s", (_, states, document) => {
    const shown = states.reduce<BridgeState>((prev, next) => nextShownState(prev, next), { state: "starting" });
    expect(openDocument(shown)).toBe(document);
  });
});
