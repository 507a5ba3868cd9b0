import { expect, test } from "vitest";
import { LABELLED_TOOLS, toolLabel } from "./toolLabels";

const NAMES = `session_status project_overview get_mesh_settings get_calculation_control list_components
resolve_geometry highlight_geometry list_features read_feature search_edb list_feature_kinds create_feature
update_feature remove_feature set_general_settings set_ambient_conditions set_global_mesh set_calculation_control
list_project_templates create_project activate_project delete_project rename_project set_computational_domain
view_plot stop_solver get_units set_units create_material create_fan get_model_extent fit_computational_domain
set_component_control generate_mesh run_solver get_goal_results get_default_solid set_default_solid
get_material_priority set_material_priority create_network_assembly list_result_parameters create_goals_plot
create_cut_plot create_surface_plot open_model save_model close_model creo_status creo_open_model creo_save_model
creo_close_model creo_erase_models creo_set_working_directory`.split(/\s+/);

test("exactly the 54 known tools have a phrase of their own, each a Chinese progress phrase", () => {
  expect(NAMES).toHaveLength(54);
  expect([...LABELLED_TOOLS].sort()).toEqual([...NAMES].sort());
  for (const name of NAMES) expect(toolLabel(name, {})).toMatch(/^正在/);
});

test.each([
  ["list_components", { filter: "fan" }, "正在查找匹配“fan”的零件"],
  ["list_components", { filter: null }, "正在读取零件树"],
  ["list_features", { kind: "heat_source" }, "正在列出 heat_source 特征"],
  ["list_features", undefined, "正在列出特征"],
  ["read_feature", {}, "正在读取特征“”"],
  ["search_edb", { query: "Aluminum" }, "正在搜索工程数据库：“Aluminum”"],
  ["search_edb", null, "正在搜索工程数据库"],
  ["create_feature", { kind: "volume_heat_source" }, "正在准备新建特征：volume heat source"],
  ["create_feature", {}, "正在准备新建特征"],
  ["update_feature", { name: "VS 1" }, "正在准备修改“VS 1”"],
  ["remove_feature", { name: "Goal 2" }, "正在准备删除“Goal 2”"],
  ["create_project", { name: "P1" }, "正在准备新建项目“P1”"],
  ["rename_project", { name: "A", new_name: "B" }, "正在将项目“A”重命名为“B”"],
  ["rename_project", { name: "A", new_name: "" }, "正在重命名项目“A”"],
  ["view_plot", { plot: "Cut Plot 1" }, "正在显示并截取“Cut Plot 1”"],
  ["view_plot", {}, "正在截取 FLOEFD 视图"],
  ["create_material", { name: "Cu" }, "正在准备新建材料“Cu”"],
  ["create_fan", {}, "正在准备新建风扇曲线"],
  ["fit_computational_domain", { cooling: "natural" }, "正在准备自然对流计算域"],
  ["fit_computational_domain", { cooling: "forced" }, "正在准备强制对流计算域"],
  ["set_default_solid", { material: "Steel" }, "正在准备将默认固体设为“Steel”"],
  ["open_model", { path: "C:\\work\\box.prt" }, "正在准备打开 box.prt"],
  ["open_model", {}, "正在准备打开模型"],
  ["save_model", { path: "/tmp/a/b.asm" }, "正在准备另存为 b.asm"],
  ["save_model", {}, "正在准备保存模型"],
  ["close_model", { save: true }, "正在准备保存并关闭模型"],
  ["close_model", { save: "yes" }, "正在准备关闭模型"],
  ["creo_open_model", { path: "D:/m/x.asm" }, "正在准备在 Creo 中打开 x.asm"],
  ["session_status", {}, "正在检查 FLOEFD 会话"],
  ["stop_solver", {}, "正在停止计算"],
  ["generate_mesh", {}, "正在准备生成网格（不求解）"],
  ["run_solver", {}, "正在准备运行求解"],
  ["get_goal_results", {}, "正在读取目标结果"],
  ["export_cut_plot_data", {}, "export cut plot data"],
  ["constructor", {}, "constructor"],
])("%s %j", (name, args, label) => {
  expect(toolLabel(name, args)).toBe(label);
});
