import { describe, expect, it } from "vitest";
import { bridgeDetail, bridgeLabel, canReconnect, canRestart, openDocument, type BridgeState } from "./bridge";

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
    expect(openDocument({ state: "busy", document: "/m/a.prt" })).toBe("");
    expect(openDocument({ state: "attached" })).toBe("");
  });
});
