#include "core/training/training.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/text.hpp"
#include "core/instrument/liftout.hpp"
#include "core/instrument/stage.hpp"

namespace korvel {

namespace {

// Angle within which the stage counts as tilted to the column angle (0.5 degrees, rad).
constexpr double kTiltTolerance = 0.008726646259971648;
constexpr double kDegreesPerRadian = 57.29577951308232;

// Thinnest measurement: the trace's tolerance and top (m), how far the march into the material
// and each chord may reach, the smallest step, and how far past the surface it measures (m).
constexpr double kTraceEpsilon = 1e-9;
constexpr double kTraceTop = 3e-4;
constexpr double kReach = 2e-5;
constexpr double kMinStep = 2e-9;
constexpr double kInside = 5e-9;
constexpr int kDirections = 96;
constexpr double kGoldenAngle = 2.399963229728653;

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

const char* link_name(LinkState link) {
    switch (link) {
        case LinkState::disabled: return "Disabled";
        case LinkState::unknown: return "Unknown";
        case LinkState::rough: return "Rough";
        case LinkState::correct: return "Correct";
    }
    return "";
}

Operation samples_op(Load grid1_load) {
    SpecimenConfig samples;
    samples.grid1 = GridConfig{200, Film::holey, grid1_load};
    samples.grid2 = GridConfig{200, Film::continuous, Load::empty};
    return op::SetSamples{samples, true};
}

bool is_cell_material(Material m) {
    return m == Material::Cytoplasm || m == Material::Nucleus || m == Material::Lipid;
}

// A piece welded down near grid 2 (|x - 6 mm| < 1.5 mm, where its region centre lies now).
bool piece_welded_on_grid2(const Scene& scene) {
    for (const Edit& e : scene.edits) {
        if (e.kind != EditKind::piece) continue;
        const std::uint64_t index = e.body_index();
        if (index >= scene.bodies.size()) continue;
        const Body& body = scene.bodies[index];
        const Vec3 c = body.region.centre;
        // The rows turn current directions into as-cut ones, so their transpose turns back.
        const double x = c.x * body.rotation[0].x + c.y * body.rotation[1].x + c.z * body.rotation[2].x +
                         body.translation.x;
        if (std::fabs(x - 0.006) < 0.0015 && is_body_welded(scene, index)) return true;
    }
    return false;
}

double time_points(double last_t, double par) {
    return 20.0 * clamp01(1.0 - std::max(last_t - par, 0.0) / (2.0 * par));
}

}  // namespace

const char* material_variant_name(Material m) { return material_properties(m).variant_name; }

ScenarioInfo scenario_info(ScenarioId id) {
    switch (id) {
        case ScenarioId::eucentric:
            return {
                ScenarioId::eucentric,
                "共心高度",
                "把测试芯片调到共心高度：Z 链接正确，样品在共心点 ±3 µm 内，台子倾转到两镜筒夹角（Thermo 52°，其他机型见「机器」页），SEM 对好焦。",
                {
                    "台子 0°，先把 SEM 视场缩到 20 µm 左右再对焦（低倍下自动对焦不够准），点 Link Z to FWD。",
                    "把 Z 移到 SEM 共心工作距离（Thermo 4 mm，其他机型见「机器」页），再对焦、再链接。",
                    "倾转到两镜筒夹角（台子页上有这个角度的按钮），看 FIB 图像上同一特征是否偏离中心十字，用 Z 微调把它拉回来。",
                    "倾转前后特征在 SEM 图像里不再跑动，说明到了共心高度。",
                },
                300.0};
        case ScenarioId::lamella:
            return {
                ScenarioId::lamella,
                "细胞薄片",
                "在 Grid 1 的细胞上切出约 200 nm 厚的薄片，并把它移到 SEM 中心十字下（平躺或竖着都行，按最薄方向量厚度）。",
                {
                    "先做共心高度，再用座子预倾加台子倾转，让 FIB 和样品表面成 10–20°（FIB 页显示束–表面角）。",
                    "在「加工」页选应用文件 Ice（冷冻），在 FIB 图像里找到细胞，画两个相对的截面 RCS（扫描方向一个朝下、一个朝上），中间留约 200 nm 加上两侧的余量。两个框都要够高（各 5 µm 以上），把薄片上下的细胞和冰全部去掉，否则俯视时看到的是没切掉的上层。",
                    "Z 尺寸是沿束方向，掠射角下要比细胞高度大很多（约 25–30 µm）。",
                    "RCS 会在截面上留下再沉积层：不要移台，紧接着在同一视场用低束流（几十 pA）的清洁截面 CCS 把两面各抛一遍，面边贴着 FIB 图上看到的薄片（先做一次 FIB 自动亮度对比度）。",
                    "抛光后再把台子倾转到抵消预倾，从正上方用 SEM 看：薄片是切口中央那块细胞形状的平片（能看到细胞核等层次），把十字放在它中间，在仿真真值读最薄方向厚度。",
                    "薄片只有几百 nm，5 kV 电子大多穿透过去、信号很弱：把 SEM 降到 2–3 kV 再点「自动亮度对比度」，细胞核和细胞质的层次才清楚。",
                },
                900.0};
        case ScenarioId::lift_out:
            return {
                ScenarioId::lift_out,
                "组织 lift-out",
                "从 Grid 1 的组织块上切下一块，用 EasyLift 转到 Grid 2 焊上，用 FIB 切断针和块的连接，最后退出针和 GIS。",
                {
                    "共心高度。保护层用 GIS 整片喷（flash）：加热、插入、开阀几秒再关，前驱体凝在整个样品上，再用电子束/离子束扫一扫让它固化。冷冻下不能画 Pt dep 图形局部沉积。喷完退出 GIS。",
                    "倾转到两镜筒夹角，块的上下两侧挖 trench，左右切开；台子转到 12° 左右，沿块的下壁斜切 undercut，要切到整块底下。",
                    "插针、慢慢下降到刚接触（或留不到 2 µm 的缝），在针尖旁边（离针杆远的一侧）的块上画小矩形铣一下：溅出来的材料反沉积到针和块之间的缝里把它们焊上，再点提起。装了铜块就铣铜块靠近块的边缘，铜反沉积焊得更牢。",
                    "抬针、退针，台子移到 Grid 2，插针，看「离表面」读数把块降到网格条上方不到 2 µm（别硬压，焊点会受力），在块边缘旁边的网格条上铣一下，反沉积把块焊到网格上；EasyLift 会提示有没有焊上。再用 FIB 在针和块之间铣一刀切断连接，退针。",
                },
                1800.0};
    }
    return {};
}

std::vector<Operation> scenario_start_ops(ScenarioId id) {
    switch (id) {
        case ScenarioId::eucentric: {
            // The test chip under the beams.
            StageMove move;
            move.x = 0.006;
            move.y = -0.0;
            move.relative = false;
            return {samples_op(Load::cells), op::MoveStage{move}};
        }
        case ScenarioId::lamella: return {samples_op(Load::cells)};
        case ScenarioId::lift_out: return {samples_op(Load::tissue)};
    }
    return {};
}

double valve_open_seconds(const std::vector<Recorded>& ops) {
    double total = 0.0;
    bool open = false;
    double opened_at = 0.0;
    for (const Recorded& entry : ops) {
        if (entry.error) continue;
        const auto* gas = std::get_if<op::SetGas>(&entry.op);
        if (gas == nullptr || !gas->update.open) continue;
        if (*gas->update.open && !open) {
            open = true;
            opened_at = entry.t;
        } else if (!*gas->update.open && open) {
            total += entry.t - opened_at;
            open = false;
        }
    }
    if (open) total += (ops.empty() ? 0.0 : ops.back().t) - opened_at;
    return total;
}

Evaluation evaluate_scenario(ScenarioId id, const StateView& view, const std::vector<Recorded>& ops) {
    const ScenarioInfo info = scenario_info(id);
    const double last_t = ops.empty() ? 0.0 : ops.back().t;
    const double par = info.par_seconds;
    const auto touches = std::count_if(ops.begin(), ops.end(), [](const Recorded& r) { return r.touch; });
    const auto refused =
        std::count_if(ops.begin(), ops.end(), [](const Recorded& r) { return r.error.has_value(); });

    Evaluation ev;
    ScoreItem quality;
    double u = 20.0;
    switch (id) {
        case ScenarioId::eucentric: {
            const double zs = view.specimen.z;
            const double defocus = view.electron.sample_distance - view.electron.working_distance;
            const double column_angle = view.machine.column_angle;
            const double pretilt = view.holder.pretilt;
            const double tilt = view.stage.tilt;
            ev.checks.push_back({"Z 链接正确", view.link == LinkState::correct, link_name(view.link)});
            ev.checks.push_back(
                {"在共心高度（±3 µm）", std::fabs(zs) <= 3e-6, "偏离 " + fixed(zs * 1e6, 1) + " µm"});
            ev.checks.push_back({"倾转到 FIB 垂直于样品（台子倾转 = 两镜筒夹角）",
                                 std::fabs(tilt + pretilt - column_angle) <= kTiltTolerance,
                                 fixed(tilt * kDegreesPerRadian, 1) + "°（目标 " +
                                     fixed((column_angle - pretilt) * kDegreesPerRadian, 1) + "°）"});
            ev.checks.push_back({"SEM 对好焦（±5 µm）", std::fabs(defocus) <= 5e-6,
                                 "离焦 " + fixed(std::fabs(defocus) * 1e6, 1) + " µm"});
            quality = {"共心精度", 40.0 * clamp01(1.0 - std::fabs(zs) / 3e-6), 40.0,
                       "偏离共心点 " + fixed(std::fabs(zs) * 1e6, 1) + " µm"};
            break;
        }
        case ScenarioId::lamella: {
            const std::optional<Thinnest> th = thinnest_under_cross(view);
            ev.checks.push_back({"中心十字处是细胞材料", th && is_cell_material(th->material),
                                 th ? material_variant_name(th->material) : "十字下没有样品"});
            const double d = th ? th->thickness : 0.0;
            ev.checks.push_back({"最薄方向厚度 120–350 nm（两面都切开）", 1.2e-7 <= d && d <= 3.5e-7,
                                 fixed(d * 1e9, 0) + " nm"});
            const double w = th ? th->thickness : std::numeric_limits<double>::infinity();
            quality = {"薄片厚度", 40.0 * clamp01(1.0 - std::max(std::fabs(w - 2e-7) - 2e-8, 0.0) / 1.3e-7),
                       40.0, "厚 " + fixed(w * 1e9, 0) + " nm（目标 200 nm）"};
            break;
        }
        case ScenarioId::lift_out: {
            const bool lifted = std::any_of(ops.begin(), ops.end(), [](const Recorded& r) {
                return !r.error && std::holds_alternative<op::LiftOut>(r.op);
            });
            ev.checks.push_back({"块已提起", lifted, ""});
            const bool placed =
                !view.manipulator.carrying && view.scene && piece_welded_on_grid2(*view.scene);
            ev.checks.push_back(
                {"块已焊到 Grid 2 上、和针的连接已切断", placed, placed ? "" : "块还在针上或没焊到 Grid 2"});
            ev.checks.push_back(
                {"针已退出、不带块",
                 view.manipulator.status == NeedleStatus::retracted && !view.manipulator.carrying, ""});
            const bool gis_out = std::none_of(view.gis.begin(), view.gis.end(),
                                              [](const GisPortState& port) { return port.inserted; });
            ev.checks.push_back({"GIS 已退出", gis_out, ""});
            const double valve = valve_open_seconds(ops);
            quality = {"GIS 喷镀", 20.0 * clamp01(1.0 - std::max(valve - 10.0, 0.0) / 50.0), 20.0,
                       "开阀共 " + fixed(valve, 0) + " s"};
            u = 30.0;
            break;
        }
    }
    ev.score.push_back(std::move(quality));
    ev.score.push_back(
        {"用时", time_points(last_t, par), 20.0, fixed(last_t, 0) + " s（满分线 " + fixed(par, 0) + " s）"});
    ev.score.push_back({"安全", std::max(u - 10.0 * static_cast<double>(touches), 0.0), u,
                        "台子碰撞报警 " + std::to_string(touches) + " 次"});
    ev.score.push_back({"操作", std::max(u - 2.0 * static_cast<double>(refused), 0.0), u,
                        "被拒绝的操作 " + std::to_string(refused) + " 次"});
    ev.done = std::all_of(ev.checks.begin(), ev.checks.end(), [](const Check& c) { return c.ok; });
    for (const ScoreItem& item : ev.score) ev.total += item.points;
    return ev;
}

std::optional<Thinnest> thinnest_under_cross(const StateView& view) {
    if (!view.scene) return std::nullopt;
    const Scene& scene = *view.scene;
    // The point under the centre cross, straight down the electron column.
    const double theta = view.electron.scan_rotation;
    const double ox = view.electron.image_offset[0];
    const double oy = view.electron.image_offset[1];
    const Vec3 start{ox * std::cos(theta) - oy * std::sin(theta), ox * std::sin(theta) + oy * std::cos(theta),
                     0.0};
    const Vec3 p = chamber_to_holder(view.specimen, start);
    const Vec3 dir = chamber_dir_to_holder(view.specimen, Vec3{0.0, 0.0, -1.0});
    const Trace hit = scene.trace(p, dir, kTraceEpsilon, kTraceTop);
    if (!hit.hit()) return std::nullopt;
    // March in until inside the material.
    double a = hit.t;
    for (;;) {
        const double d = scene.apply(p + a * dir).d;
        if (d < 0.0) break;
        if (a > hit.t + kReach || !std::isfinite(d)) return std::nullopt;
        a += std::max(0.6 * d, kMinStep);
    }
    a += kInside;
    return thinnest_at(scene, p + a * dir);
}

std::optional<Thinnest> thinnest_at(const Scene& scene, Vec3 p) {
    const Sdf here = scene.apply(p);
    if (!(here.d < 0.0)) return std::nullopt;
    double best = std::numeric_limits<double>::infinity();
    double best_u = 1.0;
    for (int i = 0; i < kDirections; ++i) {
        const double phi = i * kGoldenAngle;
        const double u = (i + 0.5) / kDirections;
        const double r = std::sqrt(1.0 - u * u);
        const Vec3 k{std::cos(phi) * r, std::sin(phi) * r, u};
        // Forward until the material ends, at most 20 um.
        double s = 0.0;
        while (s < kReach) {
            const double d = scene.apply(p + s * k).d;
            if (!(d < 0.0)) break;
            s += std::max(-0.8 * d, kMinStep);
        }
        // And backward.
        double sb = 0.0;
        for (;;) {
            const double d = scene.apply(p - sb * k).d;
            if (!(d < 0.0)) break;
            sb += std::max(-0.8 * d, kMinStep);
            if (sb >= kReach) break;
        }
        const double w = std::min(s, kReach) + std::min(sb, kReach);
        if (w < best) {
            best = w;
            best_u = u;
        }
    }
    return Thinnest{here.m, std::min(best, kReach), std::acos(std::min(std::fabs(best_u), 1.0))};
}

}  // namespace korvel
