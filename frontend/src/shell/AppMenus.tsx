import { Menubar, MenubarItem, MenubarMenu, MenubarSeparator } from "../components/ui/menubar";
import { appWindow } from "../ipc";
import { canReconnect } from "../lib/bridge";
import { useDebugUnlocked } from "../lib/hooks";
import { MODEL_ACTIONS, runModelAction } from "./commands";
import { useShell } from "./context";

export function AppMenus({ onAbout, onUpdate }: { onAbout: () => void; onUpdate: () => void }) {
  const shell = useShell();
  const unlocked = useDebugUnlocked();
  return (
    <Menubar>
      <MenubarMenu label="文件">
        <MenubarItem shortcut="Ctrl+N" onSelect={shell.newChat}>
          新建对话
        </MenubarItem>
        <MenubarSeparator />
        <MenubarItem onSelect={() => void runModelAction(MODEL_ACTIONS.open)}>打开模型…</MenubarItem>
        <MenubarItem onSelect={() => void runModelAction(MODEL_ACTIONS.save)}>保存</MenubarItem>
        <MenubarItem onSelect={() => void runModelAction(MODEL_ACTIONS.saveAs)}>另存为…</MenubarItem>
        <MenubarItem onSelect={() => void runModelAction(MODEL_ACTIONS.close)}>关闭模型</MenubarItem>
        <MenubarSeparator />
        <MenubarItem onSelect={() => shell.openSettings("general")}>设置</MenubarItem>
        <MenubarSeparator />
        <MenubarItem shortcut="Alt+F4" onSelect={() => void appWindow.close()}>
          退出
        </MenubarItem>
      </MenubarMenu>
      <MenubarMenu label="FLOEFD">
        <MenubarItem disabled={!canReconnect(shell.bridge)} onSelect={shell.reconnect}>
          重新连接
        </MenubarItem>
        <MenubarItem onSelect={shell.restartBridge}>重启桥接程序</MenubarItem>
      </MenubarMenu>
      <MenubarMenu label="帮助">
        <MenubarItem onSelect={() => shell.openHelp("usage")}>使用说明</MenubarItem>
        {unlocked && <MenubarItem onSelect={() => shell.openHelp("architecture")}>架构与实现</MenubarItem>}
        <MenubarSeparator />
        <MenubarItem onSelect={onUpdate}>检查更新…</MenubarItem>
        <MenubarSeparator />
        <MenubarItem onSelect={onAbout}>关于 Zephlor</MenubarItem>
      </MenubarMenu>
    </Menubar>
  );
}
