// The progress phrase of a tool row, chosen by the tool's name and built from its
// arguments where the phrase names what the tool works on.
import { fileName } from "../lib/format";

type Args = Record<string, unknown>;

/** A missing or null argument reads as empty text. */
function arg(args: Args, key: string): string {
  const value = args[key];
  if (value === null || value === undefined) return "";
  return typeof value === "string" ? value : typeof value === "object" ? JSON.stringify(value) : String(value);
}

const FIXED: Record<string, string> = {
  session_status: "正在检查 FLOEFD 会话",
  project_overview: "正在读取项目概况",
  get_mesh_settings: "正在读取网格设置",
  get_calculation_control: "正在读取计算控制选项",
  resolve_geometry: "正在定位几何体",
  highlight_geometry: "正在 FLOEFD 中高亮显示几何体",
  list_feature_kinds: "正在读取可用的特征类型",
  set_general_settings: "正在准备修改常规设置",
  set_ambient_conditions: "正在准备修改环境条件",
  set_global_mesh: "正在准备修改全局网格",
  set_calculation_control: "正在准备修改计算控制选项",
  list_project_templates: "正在读取项目模板",
  activate_project: "正在准备切换项目",
  delete_project: "正在准备删除项目",
  set_computational_domain: "正在准备修改计算域",
  stop_solver: "正在停止计算",
  get_units: "正在读取单位制",
  set_units: "正在准备修改单位制",
  get_model_extent: "正在读取模型尺寸",
  set_component_control: "正在准备修改零部件控制",
  generate_mesh: "正在准备生成网格（不求解）",
  run_solver: "正在准备运行求解",
  get_goal_results: "正在读取目标结果",
  get_default_solid: "正在读取默认固体材料",
  get_material_priority: "正在读取材料优先级",
  set_material_priority: "正在准备修改材料优先级",
  create_network_assembly: "正在准备新建热网络组件",
  list_result_parameters: "正在读取结果参数",
  create_goals_plot: "正在准备新建目标图",
  create_cut_plot: "正在准备新建剖面图",
  create_surface_plot: "正在准备新建表面图",
  creo_status: "正在检查 Creo 状态",
  creo_save_model: "正在准备在 Creo 中保存模型",
  creo_close_model: "正在准备在 Creo 中关闭模型",
  creo_erase_models: "正在准备从 Creo 内存中清除模型",
  creo_set_working_directory: "正在准备设置 Creo 工作目录",
};

const WITH_ARGS: Record<string, (a: Args) => string> = {
  list_components: (a) => (arg(a, "filter") ? `正在查找匹配“${arg(a, "filter")}”的零件` : "正在读取零件树"),
  list_features: (a) => (arg(a, "kind") ? `正在列出 ${arg(a, "kind")} 特征` : "正在列出特征"),
  read_feature: (a) => `正在读取特征“${arg(a, "name")}”`,
  search_edb: (a) => (arg(a, "query") ? `正在搜索工程数据库：“${arg(a, "query")}”` : "正在搜索工程数据库"),
  create_feature: (a) => (arg(a, "kind") ? `正在准备新建特征：${arg(a, "kind").replaceAll("_", " ")}` : "正在准备新建特征"),
  update_feature: (a) => `正在准备修改“${arg(a, "name")}”`,
  remove_feature: (a) => `正在准备删除“${arg(a, "name")}”`,
  create_project: (a) => (arg(a, "name") ? `正在准备新建项目“${arg(a, "name")}”` : "正在准备新建项目"),
  rename_project: (a) =>
    arg(a, "new_name") ? `正在将项目“${arg(a, "name")}”重命名为“${arg(a, "new_name")}”` : `正在重命名项目“${arg(a, "name")}”`,
  view_plot: (a) => (arg(a, "plot") ? `正在显示并截取“${arg(a, "plot")}”` : "正在截取 FLOEFD 视图"),
  create_material: (a) => (arg(a, "name") ? `正在准备新建材料“${arg(a, "name")}”` : "正在准备新建材料"),
  create_fan: (a) => (arg(a, "name") ? `正在准备新建风扇曲线“${arg(a, "name")}”` : "正在准备新建风扇曲线"),
  fit_computational_domain: (a) => (a.cooling === "natural" ? "正在准备自然对流计算域" : "正在准备强制对流计算域"),
  set_default_solid: (a) => `正在准备将默认固体设为“${arg(a, "material")}”`,
  open_model: (a) => (arg(a, "path") ? `正在准备打开 ${fileName(arg(a, "path"))}` : "正在准备打开模型"),
  save_model: (a) => (arg(a, "path") ? `正在准备另存为 ${fileName(arg(a, "path"))}` : "正在准备保存模型"),
  close_model: (a) => (a.save === true ? "正在准备保存并关闭模型" : "正在准备关闭模型"),
  creo_open_model: (a) => (arg(a, "path") ? `正在准备在 Creo 中打开 ${fileName(arg(a, "path"))}` : "正在准备在 Creo 中打开模型"),
};

/** Every tool name with a phrase of its own. */
export const LABELLED_TOOLS = [...Object.keys(FIXED), ...Object.keys(WITH_ARGS)];

export function toolLabel(name: string, args: unknown): string {
  const a: Args = args !== null && typeof args === "object" && !Array.isArray(args) ? (args as Args) : {};
  if (Object.hasOwn(WITH_ARGS, name)) return WITH_ARGS[name](a);
  if (Object.hasOwn(FIXED, name)) return FIXED[name];
  return name.replaceAll("_", " ");
}
