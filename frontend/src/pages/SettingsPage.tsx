import { FolderOpen, RefreshCw } from "lucide-react";
import { useCallback, useEffect, useState, type ReactNode } from "react";
import { Button } from "../components/ui/button";
import { Select } from "../components/ui/select";
import { Switch } from "../components/ui/switch";
import { toast, toastFailure } from "../components/ui/toaster";
import { Tooltip } from "../components/ui/tooltip";
import { invoke } from "../ipc";
import { isUnlocked } from "../lib/debug";
import { useMounted, useStored } from "../lib/hooks";
import { rejectionText } from "../lib/rejection";
import { parsePid, withField, type ConnectionRow, type CreoDetection, type Installation } from "../lib/settings";
import { KEYS, stored } from "../lib/storage";
import type { SettingsSection } from "../shell/context";
import { useShell } from "../shell/context";
import { PageFrame } from "./PagePlaceholder";
import { useSettingsForm } from "./settings/useSettingsForm";
import { TEXT_INPUT } from "../components/ui/input";

const AUTO_PROGID = "__auto__";

function Card({ title, description, children }: { title: string; description?: string; children: ReactNode }) {
  return (
    <section className="rounded-lg border border-border bg-bg p-4" aria-label={title}>
      <h2 className="text-sm font-semibold">{title}</h2>
      {description && <p className="mt-0.5 text-xs text-muted-fg">{description}</p>}
      <div className="mt-3 flex flex-col gap-3 text-sm">{children}</div>
    </section>
  );
}

function Field({ label, hint, children }: { label: string; hint?: ReactNode; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-1">
      <span className="text-xs font-medium">{label}</span>
      {children}
      {hint && <span className="text-xs text-muted-fg">{hint}</span>}
    </div>
  );
}

const INPUT = `${TEXT_INPUT} min-w-0 flex-1 px-2.5 disabled:opacity-50`;

function PathField({ label, value, placeholder, hint, onType, onBlur, onPicked }: {
  label: string;
  value: string;
  placeholder: string;
  hint: string;
  onType: (text: string) => void;
  onBlur: () => void;
  onPicked: (path: string) => void;
}) {
  const browse = () => {
    invoke<string | null>("pick_path", { title: label, start: value || placeholder }).then(
      (path) => typeof path === "string" && onPicked(path),
      (e) => toast.error(rejectionText(e)),
    );
  };
  return (
    <Field label={label} hint={hint}>
      <div className="flex gap-2">
        <input
          className={INPUT}
          aria-label={label}
          value={value}
          placeholder={placeholder}
          spellCheck={false}
          onChange={(e) => onType(e.target.value)}
          onBlur={onBlur}
        />
        <Tooltip label={`选择${label}`}>
          <Button onClick={browse}>
            <FolderOpen size={14} />
            浏览…
          </Button>
        </Tooltip>
      </div>
    </Field>
  );
}

function StatusLine({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex flex-wrap items-center gap-1.5">
      <span className="text-muted-fg">{label}</span>
      {children}
    </div>
  );
}

export default function SettingsPage({ section: _section }: { section: SettingsSection }) {
  const shell = useShell();
  const mounted = useMounted();
  const { saved, form, saving, change, saveForm, saveAll } = useSettingsForm();
  const [installations, setInstallations] = useState<Installation[]>([]);
  const [creo, setCreo] = useState<CreoDetection | null>(null);
  const [detecting, setDetecting] = useState(false);
  const [testing, setTesting] = useState(false);
  const [rows, setRows] = useState<ConnectionRow[]>([]);
  const [pidText, setPidText] = useState<string | null>(null);
  const debugKey = useStored(KEYS.debugKey, stored.debugKey);

  const loadInstallations = useCallback(() => {
    invoke<Installation[]>("bridge_installations").then(
      (list) => mounted.current && setInstallations(Array.isArray(list) ? list : []),
      () => mounted.current && setInstallations([]),
    );
  }, [mounted]);

  const detectCreo = useCallback(
    (refresh: boolean) => {
      setDetecting(true);
      invoke<CreoDetection>("creo_detect", { refresh }).then(
        (result) => mounted.current && setCreo(result),
        () => mounted.current && setCreo(null),
      ).finally(() => mounted.current && setDetecting(false));
    },
    [mounted],
  );

  useEffect(loadInstallations, [loadInstallations]);

  // Every change of the saved Creo folder, the first load included, detects again.
  const savedCreoDir = saved?.bridge.creo_vbapi;
  useEffect(() => {
    if (savedCreoDir !== undefined) detectCreo(false);
  }, [savedCreoDir, detectCreo]);

  if (!form) {
    return <PageFrame title="设置 · 常规" />;
  }

  const restartBridge = () => {
    invoke("bridge_restart").then(loadInstallations, (e) => toast.error(rejectionText(e)));
  };

  const registerCreo = (script: string) => {
    invoke("creo_register_vbapi", { script }).then(
      () => toast.success("Creo VB API 已注册"),
      (e) => toastFailure("无法注册 Creo VB API", e),
    ).finally(() => mounted.current && detectCreo(true));
  };

  const testConnection = () => {
    setTesting(true);
    invoke<ConnectionRow[]>("test_connection", { settings: form }).then(
      (list) => mounted.current && setRows(Array.isArray(list) ? list : []),
      (e) => mounted.current && setRows([{ name: "连接", ok: false, detail: rejectionText(e) }]),
    ).finally(() => mounted.current && setTesting(false));
  };

  const setDebugKey = (text: string) => {
    stored.setDebugKey(text);
    void invoke("set_debug_key", { key: text }).catch(() => {});
  };

  const bridgeText =
    shell.bridge.state === "failed" ? "启动失败" : shell.bridge.state === "starting" ? "启动中…" : "就绪";
  const creoText = creo?.ready ? "就绪" : creo?.obj_dir ? "未注册" : "未找到";
  const progidOptions = [
    { value: AUTO_PROGID, label: "自动（优先独立版）" },
    ...installations.map((i) => ({ value: i.progid, label: `${i.label} — ${i.progid}` })),
  ];

  return (
    <PageFrame
      title="设置 · 常规"
      actions={
        <Button size="sm" variant="primary" disabled={saving} onClick={() => void saveAll()}>
          {saving ? "保存中…" : "保存设置"}
        </Button>
      }
    >
      <div className="mx-auto flex max-w-2xl flex-col gap-4">
        <Card title="运行环境" description="运行环境状态。">
          <StatusLine label="桥接程序：">
            <span data-testid="status-bridge">{bridgeText}</span>
          </StatusLine>
          <StatusLine label="FLOEFD：">
            <span data-testid="status-floefd">{installations.length ? "就绪" : "未安装"}</span>
            <Tooltip label="刷新 FLOEFD 安装版本">
              <Button size="icon" variant="ghost" aria-label="刷新 FLOEFD 安装版本" onClick={loadInstallations}>
                <RefreshCw size={13} />
              </Button>
            </Tooltip>
          </StatusLine>
          {installations.length > 0 && (
            <ul className="ml-4 list-disc text-xs text-muted-fg">
              {installations.map((i) => (
                <li key={i.progid}>{i.label}</li>
              ))}
            </ul>
          )}
          <StatusLine label="Creo VB API：">
            <span data-testid="status-creo">{creoText}</span>
          </StatusLine>
        </Card>

        <Card title="FLOEFD" description="桥接程序要连接的 FLOEFD 安装版本。">
          <Field label="安装版本">
            <Select
              label="安装版本"
              value={form.bridge.progid || AUTO_PROGID}
              options={progidOptions}
              onValueChange={(v) => change((f) => withField(f, "bridge", "progid", v === AUTO_PROGID ? "" : v), "now")}
            />
          </Field>
          <Field label="进程 ID" hint="填 0 时连接当前唯一运行的 FLOEFD 实例。">
            <input
              className={`${INPUT} max-w-40`}
              aria-label="进程 ID"
              inputMode="numeric"
              value={pidText ?? String(form.bridge.pid)}
              onChange={(e) => {
                setPidText(e.target.value);
                change((f) => withField(f, "bridge", "pid", parsePid(e.target.value)), "blur");
              }}
              onBlur={() => {
                setPidText(null);
                saveForm();
              }}
            />
          </Field>
          <div>
            <Button onClick={restartBridge}>重启桥接程序</Button>
          </div>
        </Card>

        <Card title="Creo" description="Creo VB API，用于打开、保存、关闭和从内存中拭除 Creo 模型。">
          {creo === null ? (
            <p className="text-muted-fg">检查中…</p>
          ) : (
            <>
              <StatusLine label="pro_comm_msg.exe：">
                <span data-testid="creo-obj">
                  {creo.obj_dir
                    ? `${creo.obj_dir}${creo.source ? `（${creo.source}）` : ""}`
                    : creo.configured_problem || "未找到，请在下方选择文件夹。"}
                </span>
              </StatusLine>
              <StatusLine label="COM 服务器：">
                <span>{creo.registered ? "已注册" : "未注册"}</span>
                {!creo.registered && creo.register_script && (
                  <Tooltip label={creo.register_script}>
                    <Button size="sm" onClick={() => registerCreo(creo.register_script as string)}>
                      注册（管理员）
                    </Button>
                  </Tooltip>
                )}
              </StatusLine>
              {!creo.registered && !creo.register_script && (
                <p className="text-xs text-muted-fg">
                  请以管理员身份运行 Creo 的 Parametric\bin 文件夹中的 vb_api_register.bat。
                </p>
              )}
            </>
          )}
          <PathField
            label="VB API 文件夹"
            value={form.bridge.creo_vbapi}
            placeholder={creo?.obj_dir || "自动"}
            hint="留空则自动检测；也可选择包含 pro_comm_msg.exe 的文件夹（…\Common Files\x86e_win64\obj）或其上级的 Creo 文件夹。"
            onType={(text) => change((f) => withField(f, "bridge", "creo_vbapi", text), "blur")}
            onBlur={saveForm}
            onPicked={(path) => change((f) => withField(f, "bridge", "creo_vbapi", path), "now")}
          />
          <div>
            <Button disabled={detecting} onClick={() => detectCreo(true)}>
              {detecting ? "检测中…" : "重新检测"}
            </Button>
          </div>
        </Card>

        <Card title="笔记" description="笔记的存储位置。">
          <PathField
            label="笔记文件夹"
            value={form.notes.dir}
            placeholder="Documents\Zephlor\Notes"
            hint="笔记以文件形式保存在此文件夹中。"
            onType={(text) => change((f) => withField(f, "notes", "dir", text), "blur")}
            onBlur={saveForm}
            onPicked={(path) => change((f) => withField(f, "notes", "dir", path), "now")}
          />
        </Card>

        <Card title="网络连接" description="如果网络需要代理，请在此设置。">
          <Field label="代理">
            <div className="flex items-center gap-2">
              <Switch
                label="使用代理"
                checked={form.ai.use_proxy}
                onCheckedChange={(on) => change((f) => withField(f, "ai", "use_proxy", on), "now")}
              />
              <span className="w-4 text-xs">{form.ai.use_proxy ? "开" : "关"}</span>
              <input
                className={INPUT}
                aria-label="代理地址"
                value={form.ai.proxy}
                disabled={!form.ai.use_proxy}
                placeholder="http://127.0.0.1:8080"
                spellCheck={false}
                onChange={(e) => change((f) => withField(f, "ai", "proxy", e.target.value), "later")}
              />
            </div>
          </Field>
          <div>
            <Button disabled={testing} onClick={testConnection}>
              {testing ? "测试中…" : "测试连接"}
            </Button>
          </div>
          {rows.length > 0 && (
            <ul className="flex flex-col gap-1 text-xs" data-testid="connection-rows">
              {rows.map((r, i) => (
                <li key={i} className={r.ok ? "text-ok" : "text-danger"} data-ok={r.ok}>
                  {`${r.name}：${r.detail}`}
                </li>
              ))}
            </ul>
          )}
        </Card>

        <Card title="调试">
          <Field
            label="调试口令"
            hint={debugKey !== "" && (isUnlocked(debugKey) ? "已启用开发者页面。" : "口令无效。")}
          >
            <input
              className={`${INPUT} max-w-60`}
              type="password"
              autoComplete="off"
              aria-label="调试口令"
              value={debugKey}
              onChange={(e) => setDebugKey(e.target.value)}
            />
          </Field>
        </Card>
      </div>
    </PageFrame>
  );
}
